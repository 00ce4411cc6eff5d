package com.dunmere.lorvik.agent.a.zor;

/**
 * The capture engine's hit statistics on the Java side. rHC collects, and
 * empties, the hit counts per hash key that the given threads keep
 * (HashKeyCounts), and takes back the handled state of the hash keys whose
 * snapshot the collector asked to take again; gT is the global table of the
 * hash keys the agent handled (GlobalHashKeys), empty until the first; gAR
 * reads one element of an ending thread's count table for the agent.
 */
public final class HS {
    private HS() {}

    public static volatile long[] gT = new long[0];

    public static long[] rHC(Thread[] threads, long[] keys) {
        GlobalHashKeys.resetHandled(keys);
        return HashKeyCounts.collect(threads);
    }

    public static long gAR(long[] table, int i) {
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
