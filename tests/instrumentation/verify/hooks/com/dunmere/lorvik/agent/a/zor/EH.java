package com.dunmere.lorvik.agent.a.zor;

/**
 * Test double of the throw reports of the Thread route (the forwarders the
 * agent adds to java.lang.Thread call h and cH) for the verifier runs:
 * counts the calls.
 */
public final class EH {
    private EH() {}

    public static final Tally hCalls = new Tally();
    public static final Tally cHCalls = new Tally();

    public static void h(Throwable t) {
        hCalls.increment();
    }

    public static void cH(Throwable t) {
        cHCalls.increment();
    }
}
