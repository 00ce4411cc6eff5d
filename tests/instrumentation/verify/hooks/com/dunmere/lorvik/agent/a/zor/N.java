package com.dunmere.lorvik.agent.a.zor;

/**
 * Test double of the hooks inserted code calls, placed ahead of rt_sup.jar
 * on the boot class path of the verifier runs, where no agent is loaded to
 * take the reports: each hook counts its calls and keeps what it was given,
 * and changes the thread's state as the shipped hook does (the nesting of
 * protected constructions through NCC, the frames a catch leaves through
 * LTF.keep). nesting is the depth of protected constructions under way
 * across threads.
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

    public static void EHh(Throwable t) {
        lastThrown = t;
        EHhCalls.increment();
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

    public static void EHcH(Throwable t) {
        EHcHCalls.increment();
    }

    public static void CHhTU(Throwable t) {
        lastUncaught = t;
        CHhTUCalls.increment();
    }

    public static void CHhFL(Throwable t, int position) {
        caught(t, position);
        CHhFLCalls.increment();
    }

    public static void CHhCL(Throwable t, int position) {
        caught(t, position);
        CHhCLCalls.increment();
    }

    private static void caught(Throwable t, int position) {
        lastCaught = t;
        lastCatchPosition = position;
        com.dunmere.lorvik.agent.a.zor.f.v2.LTF.keep(position);
    }
}
