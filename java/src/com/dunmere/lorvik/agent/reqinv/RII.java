package com.dunmere.lorvik.agent.reqinv;

/** Stand-in: input of request-invocation instrumentation. */
public final class RII {
    public RII() {}

    public void ari(String s, int i) {}
}
