package com.dunmere.lorvik.agent.a.zor;

/** Stand-in: the capture engine's Java transformer; keeps the builders it was given. */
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
