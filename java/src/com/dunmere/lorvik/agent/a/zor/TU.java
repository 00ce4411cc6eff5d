package com.dunmere.lorvik.agent.a.zor;

/** Stand-in: the Java timer. Records its ticks for the tests. */
public final class TU {
    private TU() {}

    public static long t;
    public static int ticks;
    public static String lastThread;

    public static void uT() {
        t = System.currentTimeMillis();
        ticks++;
        lastThread = Thread.currentThread().getName();
    }
}
