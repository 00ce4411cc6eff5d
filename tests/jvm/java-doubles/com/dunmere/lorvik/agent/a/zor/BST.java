package com.dunmere.lorvik.agent.a.zor;

/** Test double of the receiver of blacklisted stack hashes, ahead of rt_sup.jar: records the last call. */
public final class BST {
    private BST() {}

    public static volatile long[] lastAdded;
    public static volatile long[] lastRemoved;
    public static volatile int lastMinutes = -1;
    public static volatile int calls;

    public static synchronized void uSTTB(long[] added, long[] removed, int timeoutMinutes) {
        lastAdded = added;
        lastRemoved = removed;
        lastMinutes = timeoutMinutes;
        calls++;
    }
}
