package com.dunmere.lorvik.agent.a.zor;

/** Stand-in: catch reports from inserted code. */
public final class CH {
    private CH() {}

    public static native void c(Object throwable, boolean noStack);
}
