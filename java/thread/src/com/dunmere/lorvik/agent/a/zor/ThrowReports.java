package com.dunmere.lorvik.agent.a.zor;

/**
 * Which throws the throw hooks report to the agent, as the capture engine's
 * configuration (TC.B) sets it at VM start:
 * <ul>
 * <li>off ("roz.no.ex.callback"): none; the engine's exception hits stop,
 * the rest of the agent works on;</li>
 * <li>the most times one throwable object is reported
 * ("roz.max.throwable.native.calls", 0 for no limit): the agent counts in
 * the object's "nc$" each throw of it that it handled, so an exception
 * rethrown frame after frame, or kept and thrown again in a loop, stops
 * costing a report once it has had that many.</li>
 * </ul>
 * Field access only, as in NCC: the throw hooks run this, and nothing it
 * calls may be rewritten with hooks of its own.
 */
public final class ThrowReports {
    private ThrowReports() {}

    private static volatile boolean off;
    private static volatile int maxPerThrowable;

    static void switchOff() {
        off = true;
    }

    static void limitPerThrowable(int max) {
        maxPerThrowable = max;
    }

    /** Whether a throw of t is reported. */
    static boolean wanted(Throwable t) {
        if (off) {
            return false;
        }
        int max = maxPerThrowable;
        if (max <= 0 || t == null) {
            return true;
        }
        try {
            return t.nc$ < max;
        } catch (LinkageError e) {
            // Throwable was loaded without the agent's fields: nothing is
            // counted, so nothing can be limited.
            maxPerThrowable = 0;
            return true;
        }
    }
}
