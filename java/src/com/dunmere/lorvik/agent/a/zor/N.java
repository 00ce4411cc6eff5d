package com.dunmere.lorvik.agent.a.zor;

/**
 * Stand-in: the hooks that code inserted into rewritten classes calls. Each
 * counts its calls; nesting is the depth of protected constructions under
 * way (EHieNCC raises it, EHdeNCC lowers it), which also moves the current
 * thread's own count (NCC).
 */
public final class N {
    private N() {}

    public static final Tally EHhCalls = new Tally();
    public static final Tally EHieNCCCalls = new Tally();
    public static final Tally EHdeNCCCalls = new Tally();
    public static final Tally EHcHCalls = new Tally();
    public static final Tally CHhTUCalls = new Tally();
    public static final Tally nesting = new Tally();
    public static volatile Throwable lastThrown;
    public static volatile Throwable lastUncaught;
    public static final Tally CHhFLCalls = new Tally();
    public static final Tally CHhCLCalls = new Tally();
    public static volatile Throwable lastCaught;
    public static volatile int lastCatchPosition;

    /** A throw site: reported to the agent with the throwing frame 4 below its native. */
    public static void EHh(Throwable t) {
        lastThrown = t;
        EHhCalls.increment();
        EH.report(t, false);
    }

    public static void EHieNCC() {
        NCC.enter();
        nesting.increment();
        EHieNCCCalls.increment();
    }

    public static void EHdeNCC() {
        NCC.leave();
        nesting.decrement();
        EHdeNCCCalls.increment();
    }

    /**
     * The end of a protected exception's constructor. Constructed by the JVM
     * itself (no construction of this thread's code under way), it is thrown
     * at once with no throw instruction to report it, so it is reported
     * here: the throwing frame lies below the constructor, 5 below the native.
     */
    public static void EHcH(Throwable t) {
        EHcHCalls.increment();
        if (!NCC.underWay()) EH.report(t, true);
    }

    /**
     * An exception about to end its thread (the entry of
     * Thread.dispatchUncaughtException): no catch block of the thread will
     * run for it, so the hit parked at its throw is finished here, as not
     * caught, before the thread's uncaught-exception handler runs and the
     * thread ends (and, for the main thread, before the JVM shuts down).
     */
    public static void CHhTU(Throwable t) {
        lastUncaught = t;
        CHhTUCalls.increment();
        CH.uncaught(t);
    }

    /** A catch site of a typed handler; the frames above the catching one are gone. */
    public static void CHhFL(Throwable t, int position) {
        caught(t, position);
        CHhFLCalls.increment();
        CH.report(t);
    }

    /** A catch site of a catch-all handler. */
    public static void CHhCL(Throwable t, int position) {
        caught(t, position);
        CHhCLCalls.increment();
        CH.report(t);
    }

    private static void caught(Throwable t, int position) {
        lastCaught = t;
        lastCatchPosition = position;
        com.dunmere.lorvik.agent.a.zor.f.v2.LTF.keep(position);
    }
}
