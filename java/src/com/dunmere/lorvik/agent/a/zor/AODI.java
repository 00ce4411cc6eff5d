package com.dunmere.lorvik.agent.a.zor;

/** Instrumentation indexes of extra visitors, answered by the agent (gII). */
public final class AODI {
    private AODI() {}

    public static native int gII(int visitor, String name, int index);
}
