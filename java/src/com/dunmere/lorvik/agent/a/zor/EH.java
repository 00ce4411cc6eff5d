package com.dunmere.lorvik.agent.a.zor;

import java.util.concurrent.atomic.AtomicInteger;

/** Stand-in: throw reports from inserted code; h and cH count their calls. */
public final class EH {
    private EH() {}

    public static final AtomicInteger hCalls = new AtomicInteger();
    public static final AtomicInteger cHCalls = new AtomicInteger();

    public static native void t(Object throwable, boolean deeper);

    public static void h(Throwable t) {
        hCalls.incrementAndGet();
    }

    public static void cH(Throwable t) {
        cHCalls.incrementAndGet();
    }
}
