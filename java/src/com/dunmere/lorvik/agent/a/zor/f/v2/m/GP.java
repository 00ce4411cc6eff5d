package com.dunmere.lorvik.agent.a.zor.f.v2.m;

/** Stand-in: the global pool of frames. */
public final class GP {
    private GP() {}

    public static void sT(Thread t) {}

    public static void rT(Thread t) {}
}
