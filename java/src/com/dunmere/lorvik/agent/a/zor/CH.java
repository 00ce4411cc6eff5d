package com.dunmere.lorvik.agent.a.zor;

/**
 * Stand-in: catch reports from inserted code; hCL and hFL count their calls
 * and keep the last position they were given.
 */
public final class CH {
    private CH() {}

    public static final Tally hCLCalls = new Tally();
    public static final Tally hFLCalls = new Tally();
    public static volatile int lastPosition;

    public static native void c(Object throwable, boolean noStack);

    public static void hCL(Throwable t, int position) {
        lastPosition = position;
        hCLCalls.incrementAndGet();
    }

    public static void hFL(Throwable t, int position) {
        lastPosition = position;
        hFLCalls.incrementAndGet();
    }
}
