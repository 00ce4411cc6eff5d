package com.dunmere.lorvik.agent.a.zor;

/**
 * Test double of the capture engine's hit statistics, placed ahead of
 * rt_sup.jar: rHC collects the hit counts per hash key that the threads keep
 * (HashKeyCounts), as the shipped class does, unless a test set what it
 * answers (reply, null for a failed collection); it records what the agent
 * hands it either way, and gAR counts its reads.
 */
public final class HS {
    private HS() {}

    public static long[] gT = new long[0];

    // The reply while no test set one: the live counts.
    private static final long[] LIVE = new long[0];

    /** What rHC answers (null: a failed collection); the live counts until a test sets it. */
    public static long[] reply = LIVE;
    public static int collections;
    public static Thread[] lastThreads;
    public static long[] lastKeys;

    public static long[] rHC(Thread[] threads, long[] keys) {
        collections++;
        lastThreads = threads;
        lastKeys = keys;
        long[] given = reply;
        return given == LIVE ? HashKeyCounts.collect(threads) : given;
    }

    /** Tests: rHC answers the live counts again. */
    public static void l() {
        reply = LIVE;
    }

    public static int reads;

    public static long gAR(long[] table, int i) {
        reads++;
        if (i == 0) {
            // The agent reads an ending thread's tables after raising its
            // "hCT$gWI$": taking the table's monitor once makes the raise
            // visible to a collection that would empty the table meanwhile.
            synchronized (table) {
                return table[i];
            }
        }
        return table[i];
    }
}
