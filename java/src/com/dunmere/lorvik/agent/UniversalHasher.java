package com.dunmere.lorvik.agent;

/** Stand-in: the agent's 64-bit string hash. */
public final class UniversalHasher {
    private UniversalHasher() {}

    public static native long jniHash(String text);
}
