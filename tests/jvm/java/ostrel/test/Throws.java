package ostrel.test;

import com.dunmere.lorvik.agent.a.zor.CH;
import com.dunmere.lorvik.agent.a.zor.EH;
import com.dunmere.lorvik.agent.a.zor.N;

/** Calls the throw and catch reports the way inserted code does, at known depths. */
public final class Throws {
    public static void d1(boolean deeper) { d2(deeper); }
    public static void d2(boolean deeper) { d3(deeper); }
    public static void d3(boolean deeper) { d4(deeper); }
    public static void d4(boolean deeper) { d5(deeper); }
    public static void d5(boolean deeper) { EH.t(new RuntimeException("thrown"), deeper); }

    /** Too few frames below the report for its depth. */
    public static void shallow() { EH.t(new RuntimeException("shallow"), false); }

    public static void c1(boolean noStack) { c2(noStack); }
    public static void c2(boolean noStack) { c3(noStack); }
    public static void c3(boolean noStack) { c4(noStack); }
    public static void c4(boolean noStack) { CH.c(new RuntimeException("caught"), noStack); }

    // The hooks inserted code calls, from the frame that throws or catches:
    // directly, and on the Thread route through a forwarder as the methods
    // added to java.lang.Thread are.
    public static void hookThrow() { N.EHh(new RuntimeException("hooked")); }
    public static void hookCatch() { N.CHhFL(new RuntimeException("typed"), 3); }
    public static void hookCatchAll() { N.CHhCL(new RuntimeException("any"), 4); }
    public static void routedThrow() { throwForwarder(new RuntimeException("routed")); }
    public static void routedCatch() { catchForwarder(new RuntimeException("routed"), 5); }
    public static void routedCatchAll() { catchAllForwarder(new RuntimeException("routed"), 6); }
    private static void throwForwarder(Throwable t) { EH.h(t); }
    private static void catchForwarder(Throwable t, int position) { CH.hFL(t, position); }
    private static void catchAllForwarder(Throwable t, int position) { CH.hCL(t, position); }
}
