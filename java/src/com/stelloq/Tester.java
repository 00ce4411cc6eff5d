package com.stelloq;

/** The agent's self-test entry: atp prints the agent's status on standard output. */
public final class Tester {
    private Tester() {}

    public static native void atp();
}
