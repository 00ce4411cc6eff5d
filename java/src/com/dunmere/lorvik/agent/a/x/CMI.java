package com.dunmere.lorvik.agent.a.x;

import java.util.ArrayList;
import java.util.List;

/** Input of context-method instrumentation: the context methods of a class, newest first. */
public final class CMI {
    private final List<String> methods = new ArrayList<String>();
    private final List<Long> hashes = new ArrayList<Long>();
    private final List<Boolean> strong = new ArrayList<Boolean>();

    public CMI() {}

    /**
     * Adds a context method (name immediately followed by descriptor) with its
     * context hash: the strong hash when strong, else the weak one.
     */
    public void aci(String method, long hash, boolean isStrong) {
        if (method == null) {
            return;
        }
        methods.add(method);
        hashes.add(hash);
        strong.add(isStrong);
    }

    public String[] methods() {
        return methods.toArray(new String[0]);
    }

    public long[] hashes() {
        long[] out = new long[hashes.size()];
        for (int i = 0; i < out.length; i++) {
            out[i] = hashes.get(i);
        }
        return out;
    }

    public boolean[] strong() {
        boolean[] out = new boolean[strong.size()];
        for (int i = 0; i < out.length; i++) {
            out[i] = strong.get(i);
        }
        return out;
    }
}
