package com.dunmere.lorvik.agent.reqinv;

import java.util.ArrayList;
import java.util.List;

/** Input of request-invocation instrumentation: the methods of a class to count, with their counters. */
public final class RII {
    private final List<String> methods = new ArrayList<String>();
    private final List<Integer> ids = new ArrayList<Integer>();

    public RII() {}

    /** Counts the method (name immediately followed by descriptor) in counter id. */
    public void ari(String method, int id) {
        if (method == null) {
            return;
        }
        methods.add(method);
        ids.add(id);
    }

    public String[] methods() {
        return methods.toArray(new String[0]);
    }

    public long[] ids() {
        long[] out = new long[ids.size()];
        for (int i = 0; i < out.length; i++) {
            out[i] = ids.get(i);
        }
        return out;
    }
}
