package com.dunmere.lorvik.agent.a.zor;

/**
 * Receives the stack hashes the agent blacklists and releases (uSTTB), with
 * the time-out in minutes. Nothing in the agent marks a stack hash for the
 * blacklist, so its publications never carry one and nothing here would
 * ever have a blacklisted stack to act on: nothing is kept.
 */
public final class BST {
    private BST() {}

    public static void uSTTB(long[] added, long[] removed, int timeoutMinutes) {}
}
