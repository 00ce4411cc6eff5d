package com.dunmere.lorvik.agent.a.i;

import java.util.ArrayList;
import java.util.List;

/**
 * Input of log-site instrumentation: the log sites of one class, each a call
 * of a logging method inside one of the class's methods, with the site's id.
 */
public final class LFI {
    private final List<String> methods = new ArrayList<String>();
    private final List<Integer> ids = new ArrayList<Integer>();
    private final List<Long> contextHashes = new ArrayList<Long>();
    private final List<String> invocations = new ArrayList<String>();
    private final List<Integer> invocationCounts = new ArrayList<Integer>();

    public LFI() {}

    /**
     * Adds a log site: in method (name immediately followed by descriptor),
     * the invocationCount-th call (counted from 1) of invocation ("class.name"
     * immediately followed by the descriptor) logs as site id.
     */
    public void alfd(String method, int id, long contextHash, String invocation, int invocationCount) {
        if (method == null || invocation == null) {
            return;
        }
        methods.add(method);
        ids.add(id);
        contextHashes.add(contextHash);
        invocations.add(invocation);
        invocationCounts.add(invocationCount);
    }

    public int size() {
        return methods.size();
    }

    public String method(int i) {
        return methods.get(i);
    }

    public int id(int i) {
        return ids.get(i);
    }

    public long contextHash(int i) {
        return contextHashes.get(i);
    }

    public String invocation(int i) {
        return invocations.get(i);
    }

    public int invocationCount(int i) {
        return invocationCounts.get(i);
    }
}
