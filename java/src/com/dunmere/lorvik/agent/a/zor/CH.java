package com.dunmere.lorvik.agent.a.zor;

import java.util.concurrent.atomic.AtomicInteger;

/**
 * Stand-in: catch reports from inserted code; hCL and hFL count their calls
 * and keep the last position they were given.
 */
public final class CH {
    private CH() {}

    public static final AtomicInteger hCLCalls = new AtomicInteger();
    public static final AtomicInteger hFLCalls = new AtomicInteger();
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
