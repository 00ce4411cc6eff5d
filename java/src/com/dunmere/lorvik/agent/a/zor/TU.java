package com.dunmere.lorvik.agent.a.zor;

/** Stand-in: the Java timer. */
public final class TU {
    private TU() {}

    public static long t;

    public static void uT() {
        t = System.currentTimeMillis();
    }
}
