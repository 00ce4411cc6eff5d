package com.dunmere.lorvik.agent.a.zor;

/**
 * Tiny keys of the capture engine on the Java side. Nothing here links a
 * tiny key to the hit a thread handles yet: utl answers "not linked", and
 * the agent then hands the key over under the hit's hash key (aHTK), which,
 * like marking a hash key filtered (mHWNTK) or fixed (fHTK), has nothing to
 * keep on this side.
 */
public final class TKM {
    private TKM() {}

    public static void sEtl(boolean on) {}

    public static boolean utl(int i, byte[] link, boolean z) {
        return false;
    }

    public static void aHTK(long key, byte[] link) {}

    public static void mHWNTK(long key) {}

    public static void fHTK(long key) {}
}
