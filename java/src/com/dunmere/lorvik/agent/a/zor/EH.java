package com.dunmere.lorvik.agent.a.zor;

/**
 * Stand-in: throw reports from inserted code; h and cH count their calls.
 * Both routes reach the native t with the same two frames of this class
 * below it, so the throwing frame lies 4 frames below t from N.EHh and 5
 * from the Thread route (Thread.EHh, then h): t is told which.
 */
public final class EH {
    private EH() {}

    public static final Tally hCalls = new Tally();
    public static final Tally cHCalls = new Tally();
    /** False once the natives turned out not to be bound (no agent loaded). */
    private static volatile boolean bound = true;

    public static native void t(Object throwable, boolean deeper);

    /** The Thread route's throw site (through Thread.EHh). */
    public static void h(Throwable t) {
        hCalls.incrementAndGet();
        report(t, true);
    }

    /**
     * The Thread route's end of a protected exception's constructor (through
     * Thread.EHcH): reported when the JVM itself constructed it, as N.EHcH
     * does. Delivered from here, not through report, so that the throwing
     * frame (below Thread.EHcH and the constructor) lies 5 below the native.
     */
    public static void cH(Throwable t) {
        cHCalls.incrementAndGet();
        if (bound && !NCC.underWay()) deliver(t, true);
    }

    static void report(Throwable t, boolean deeper) {
        if (bound) deliver(t, deeper);
    }

    /** Without the agent's library the application runs on unreported. */
    private static void deliver(Throwable t, boolean deeper) {
        try {
            t(t, deeper);
        } catch (UnsatisfiedLinkError e) {
            bound = false;
        }
    }
}
