package com.dunmere.lorvik.agent.a.zor;

/**
 * Test double of the capture engine's tiny keys, placed ahead of
 * rt_sup.jar: tests set utl's answer and may switch on a record of the
 * calls (off otherwise, so that calls from other threads do not grow it).
 */
public final class TKM {
    private TKM() {}

    /** The calls while recording is on; appended under its own monitor. */
    public static final StringBuilder calls = new StringBuilder();
    public static volatile boolean recording;
    public static boolean linkAnswer;
    /**
     * The generation the agent reads before fHTK: it calls fHTK for a key
     * again only once this moved, so a test that tells a key twice and
     * wants both calls moves it between them.
     */
    public static volatile long hkG;

    public static void sEtl(boolean on) {}

    public static boolean utl(int i, byte[] link, boolean z) {
        if (recording) record("utl " + i + ' ' + link.length + ' ' + link[0] + ';');
        return linkAnswer;
    }

    public static void aHTK(long key, byte[] link) {
        if (recording) record("aHTK " + key + ' ' + link.length + ';');
    }

    public static void mHWNTK(long key) {
        if (recording) record("mHWNTK " + key + ';');
    }

    public static void fHTK(long key) {
        if (recording) record("fHTK " + key + ';');
    }

    private static void record(String call) {
        synchronized (calls) {
            calls.append(call);
        }
    }
}
