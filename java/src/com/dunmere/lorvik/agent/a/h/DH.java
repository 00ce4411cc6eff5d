package com.dunmere.lorvik.agent.a.h;

/** Stand-in: the context switches handed over at start. */
public final class DH {
    private DH() {}

    public static volatile boolean contextStats;
    public static volatile boolean perTransactionLogs;

    public static boolean i(boolean stats, boolean perTransaction) {
        contextStats = stats;
        perTransactionLogs = perTransaction;
        return true;
    }
}
