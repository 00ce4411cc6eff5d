package com.dunmere.lorvik.agent.a.zor;

/** Stand-in: hit statistics. Records what the agent hands it; tests set the reply. */
public final class HS {
    private HS() {}

    public static long[] gT = new long[0];

    /** What rHC answers (null: a failed collection). */
    public static long[] reply = new long[] {0};
    public static int collections;
    public static Thread[] lastThreads;
    public static long[] lastKeys;

    public static long[] rHC(Thread[] threads, long[] keys) {
        collections++;
        lastThreads = threads;
        lastKeys = keys;
        return reply;
    }

    public static int reads;

    public static long gAR(long[] table, int i) {
        reads++;
        return table[i];
    }
}
