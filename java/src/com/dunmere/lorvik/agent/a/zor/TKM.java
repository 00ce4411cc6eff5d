package com.dunmere.lorvik.agent.a.zor;

/** Stand-in: tiny keys of the capture engine. */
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
