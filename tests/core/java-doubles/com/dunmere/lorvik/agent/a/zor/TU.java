package com.dunmere.lorvik.agent.a.zor;

/** Test double of the Java side's timer, ahead of rt_sup.jar: counts its ticks and keeps the ticking thread's name. */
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
