package com.dunmere.lorvik.agent.a.h;

/** Stand-in: class hooks. */
public final class CH {
    private CH() {}

    public static native byte[] i(byte[] bytes, int length, String name);

    /** Renders recent log messages. */
    public static int r(byte[] a, long[] b, int[] c, String[] d, String[] e) {
        return 0;
    }
}
