package com.dunmere.lorvik.agent.a.h;

/**
 * The context switches the agent hands over at start (i): context
 * statistics, and per-transaction logs, which context entries (CX) read.
 */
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
