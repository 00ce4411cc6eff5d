package com.dunmere.lorvik.agent.a.zor;

/** Stand-in: hit statistics. */
public final class HS {
    private HS() {}

    public static long[] gT = new long[0];

    public static long[] rHC(Thread[] threads, long[] table) {
        return table;
    }

    public static long gAR(long[] table, int i) {
        return 0;
    }
}
