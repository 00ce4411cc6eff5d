package com.stelloq;

/** Stand-in: the agent's self-test entry. */
public final class Tester {
    private Tester() {}

    public static native void atp();
}
