package com.dunmere.lorvik.agent;

/** The agent's 64-bit string hash, computed by the agent, for keys that must match its own. */
public final class UniversalHasher {
    private UniversalHasher() {}

    public static native long jniHash(String text);
}
