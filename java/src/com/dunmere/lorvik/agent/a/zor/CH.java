package com.dunmere.lorvik.agent.a.zor;

/**
 * Catch reports from inserted code to the agent's native c, which reads the
 * catching frame 3 below itself: from N.CHhFL and N.CHhCL through report,
 * from the Thread route (Thread.CHhFL, Thread.CHhCL) through hFL and hCL,
 * which call c themselves. An exception that ends its thread has no
 * catching frame: it is reported without one (uncaught), which the agent
 * reads as not caught.
 */
public final class CH {
    private CH() {}

    /** False once the natives turned out not to be bound (no agent loaded). */
    private static volatile boolean bound = true;

    public static native void c(Object throwable, boolean noStack);

    public static void hCL(Throwable t, int position) {
        if (!bound) return;
        try {
            c(t, false);
        } catch (UnsatisfiedLinkError e) {
            bound = false;
        }
    }

    public static void hFL(Throwable t, int position) {
        if (!bound) return;
        try {
            c(t, false);
        } catch (UnsatisfiedLinkError e) {
            bound = false;
        }
    }

    /** An exception that no frame of the thread catches (N.CHhTU). */
    static void uncaught(Throwable t) {
        if (!bound) return;
        try {
            c(t, true);
        } catch (UnsatisfiedLinkError e) {
            bound = false;
        }
    }

    static void report(Throwable t) {
        if (!bound) return;
        try {
            c(t, false);
        } catch (UnsatisfiedLinkError e) {
            bound = false;
        }
    }
}
