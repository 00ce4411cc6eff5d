package com.dunmere.lorvik.agent.a.zor;

/**
 * The capture engine's Java transformer. The agent hands it its
 * configuration at load (c) and each later change (uc); classes are
 * rewritten by the agent's own native transformer, so nothing here acts on
 * them. accepted, the class's first static boolean, which the agent reads
 * after c, says that a configuration was taken.
 */
public final class TT {
    private TT() {}

    public static volatile boolean accepted;

    public static void c(TC.B builder) {
        accepted = builder != null;
    }

    public static void uc(TC.B builder) {}
}
