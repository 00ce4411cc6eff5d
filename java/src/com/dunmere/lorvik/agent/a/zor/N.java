package com.dunmere.lorvik.agent.a.zor;

/**
 * The hooks that code inserted into rewritten classes calls: throw sites,
 * the bracket around each protected exception construction that code runs
 * itself (NCC keeps the depth per thread), the end of a protected
 * exception's constructor, catch sites, and the exception that ends its
 * thread. Each hands its exception to the agent through EH or CH.
 */
public final class N {
    private N() {}

    /** A throw site: reported to the agent with the throwing frame 4 below its native. */
    public static void EHh(Throwable t) {
        EH.report(t, false);
    }

    public static void EHieNCC() {
        NCC.enter();
    }

    public static void EHdeNCC() {
        NCC.leave();
    }

    /**
     * The end of a protected exception's constructor. Constructed by the JVM
     * itself (no construction of this thread's code under way), it is thrown
     * at once with no throw instruction to report it, so it is reported
     * here: the throwing frame lies below the constructor, 5 below the native.
     */
    public static void EHcH(Throwable t) {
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
        CH.uncaught(t);
    }

    /** A catch site of a typed handler; the frames above the catching one are gone. */
    public static void CHhFL(Throwable t, int position) {
        com.dunmere.lorvik.agent.a.zor.f.v2.LTF.keep(position);
        CH.report(t);
    }

    /** A catch site of a catch-all handler. */
    public static void CHhCL(Throwable t, int position) {
        com.dunmere.lorvik.agent.a.zor.f.v2.LTF.keep(position);
        CH.report(t);
    }
}
