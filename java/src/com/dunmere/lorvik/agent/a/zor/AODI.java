package com.dunmere.lorvik.agent.a.zor;

/** Stand-in: instrumentation indexes of extra visitors. */
public final class AODI {
    private AODI() {}

    public static native int gII(int visitor, String name, int index);
}
