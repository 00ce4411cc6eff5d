package com.dunmere.lorvik.agent.a.zor;

/**
 * Receives the stack hashes the agent blacklists and releases (uSTTB), with
 * the time-out in minutes. The agent keeps the blacklist and consults it
 * itself; nothing on this side consults it yet, so nothing is kept.
 */
public final class BST {
    private BST() {}

    public static void uSTTB(long[] added, long[] removed, int timeoutMinutes) {}
}
