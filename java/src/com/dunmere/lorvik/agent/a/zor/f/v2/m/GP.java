package com.dunmere.lorvik.agent.a.zor.f.v2.m;

/**
 * The global pool of frames: with the capture engine on, the agent reports
 * each thread that starts (sT) and ends (rT). Frames are not pooled on this side yet, so nothing is kept.
 */
public final class GP {
    private GP() {}

    public static void sT(Thread t) {}

    public static void rT(Thread t) {}
}
