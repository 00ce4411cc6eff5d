package com.dunmere.lorvik.agent.a.h;

/**
 * Class hooks of recent log messages: i hands a class's bytes to the agent,
 * which adds the recording of recent log messages to them. Nothing keeps
 * recent log messages on this side yet, so r renders none (0).
 */
public final class CH {
    private CH() {}

    public static native byte[] i(byte[] bytes, int length, String name);

    /** Renders recent log messages. */
    public static int r(byte[] a, long[] b, int[] c, String[] d, String[] e) {
        return 0;
    }
}
