package com.dunmere.lorvik.agent.a.zor;

/**
 * Test double of the catch reports of the Thread route (the forwarders the
 * agent adds to java.lang.Thread call hCL and hFL) for the verifier runs:
 * counts the calls and keeps the last position given.
 */
public final class CH {
    private CH() {}

    public static final Tally hCLCalls = new Tally();
    public static final Tally hFLCalls = new Tally();
    public static volatile int lastPosition;

    public static void hCL(Throwable t, int position) {
        lastPosition = position;
        hCLCalls.increment();
    }

    public static void hFL(Throwable t, int position) {
        lastPosition = position;
        hFLCalls.increment();
    }
}
