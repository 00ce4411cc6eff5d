package com.dunmere.lorvik.agent.a.zor;

/** Stand-in: tiny keys of the capture engine. Records its calls; tests set utl's answer. */
public final class TKM {
    private TKM() {}

    public static final StringBuilder calls = new StringBuilder();
    public static boolean linkAnswer;

    public static void sEtl(boolean on) {}

    public static boolean utl(int i, byte[] link, boolean z) {
        calls.append("utl ").append(i).append(' ').append(link.length).append(' ').append(link[0]).append(';');
        return linkAnswer;
    }

    public static void aHTK(long key, byte[] link) {
        calls.append("aHTK ").append(key).append(' ').append(link.length).append(';');
    }

    public static void mHWNTK(long key) {
        calls.append("mHWNTK ").append(key).append(';');
    }

    public static void fHTK(long key) {
        calls.append("fHTK ").append(key).append(';');
    }
}
