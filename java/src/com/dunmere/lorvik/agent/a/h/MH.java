package com.dunmere.lorvik.agent.a.h;

/** Stand-in: metrics created from the Java side. */
public final class MH {
    private MH() {}

    public static native long cc(String name, String description, boolean flag);

    public static native int cm(long context, String a, String b, String c, String d, String e, String[] tags,
            int i1, int i2, int i3, int i4, long value);

    public static native int cctx(long context, String name, int value);

    public static int cmdh(int i) {
        return 0;
    }

    public static int cmdn(long l) {
        return 0;
    }

    public static long gmdn(int i) {
        return 0;
    }

    public static long[] gmdh(int i, boolean z, int j, long l) {
        return null;
    }

    public static void ihm() {}
}
