package com.dunmere.lorvik.agent.a.h;

/** Stand-in: log-site handling. */
public final class LFH {
    private LFH() {}

    public static int i(int a, int b) {
        return 0;
    }

    public static void utl(int i, byte[] link) {}

    public static void rS(int i) {}
}
