package com.dunmere.lorvik.agent.a.zor;

/**
 * Throw reports from inserted code to the agent's native t; every reported
 * throw counts as a hit under its hash key (HashKeyCounts).
 * Both routes reach the native t with the same two frames of this class
 * below it, so the throwing frame lies 4 frames below t from N.EHh and 5
 * from the Thread route (Thread.EHh, then h): t is told which.
 */
public final class EH {
    private EH() {}

    /** False once the natives turned out not to be bound (no agent loaded). */
    private static volatile boolean bound = true;
    /** False once the counts turned out to have no fields to live in. */
    private static volatile boolean counting = true;

    public static native void t(Object throwable, boolean deeper);

    /** The Thread route's throw site (through Thread.EHh). */
    public static void h(Throwable t) {
        report(t, true);
    }

    /**
     * The Thread route's end of a protected exception's constructor (through
     * Thread.EHcH): reported when the JVM itself constructed it, as N.EHcH
     * does. Delivered from here, not through report, so that the throwing
     * frame (below Thread.EHcH and the constructor) lies 5 below the native.
     */
    public static void cH(Throwable t) {
        if (bound && !NCC.underWay() && ThrowReports.wanted(t)) deliver(t, true);
    }

    static void report(Throwable t, boolean deeper) {
        if (bound && ThrowReports.wanted(t)) deliver(t, deeper);
    }

    /**
     * Counted under its hash key first, which the native reads from the
     * thread while it handles the report; the key is gone again afterwards,
     * also when the native left before handling it. Without the agent's
     * library the application runs on unreported; without the fields the
     * agent adds to Thread and opens on Throwable, uncounted.
     */
    private static void deliver(Throwable t, boolean deeper) {
        boolean counted = false;
        if (counting) {
            try {
                HashKeyCounts.hit(t);
                counted = true;
            } catch (LinkageError e) {
                counting = false;
            }
        }
        try {
            t(t, deeper);
        } catch (UnsatisfiedLinkError e) {
            bound = false;
        } finally {
            if (counted) HashKeyCounts.leave();
        }
    }
}
