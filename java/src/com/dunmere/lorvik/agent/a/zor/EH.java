package com.dunmere.lorvik.agent.a.zor;

/** Stand-in: throw reports from inserted code; h and cH count their calls. */
public final class EH {
    private EH() {}

    public static final Tally hCalls = new Tally();
    public static final Tally cHCalls = new Tally();

    public static native void t(Object throwable, boolean deeper);

    public static void h(Throwable t) {
        hCalls.incrementAndGet();
    }

    public static void cH(Throwable t) {
        cHCalls.incrementAndGet();
    }
}
