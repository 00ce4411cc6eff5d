package com.dunmere.lorvik.agent.a.zor;

/**
 * The Java side's timer, ticked by the agent's watchdog thread about once a
 * second: t holds the wall-clock time of the last tick, a clock that costs
 * its readers no system call.
 */
public final class TU {
    private TU() {}

    public static volatile long t;

    public static void uT() {
        t = System.currentTimeMillis();
    }
}
