package com.dunmere.lorvik.agent.a.zor;

/**
 * Test double of the capture engine's Java transformer, ahead of rt_sup.jar:
 * keeps the builders it was given, and refuses a configuration when a test
 * says so. accepted stays the class's first static boolean, as the agent
 * reads it.
 */
public final class TT {
    private TT() {}

    /** True once a configuration was accepted. */
    public static volatile boolean accepted;
    public static volatile TC.B configured;
    public static volatile TC.B updated;
    /** Set by tests: the next configuration is refused. */
    public static volatile boolean refuse;

    public static void c(TC.B builder) {
        configured = builder;
        accepted = builder != null && !refuse;
    }

    public static void uc(TC.B builder) {
        updated = builder;
    }
}
