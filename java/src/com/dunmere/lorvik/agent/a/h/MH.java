package com.dunmere.lorvik.agent.a.h;

/** Stand-in: metrics created from the Java side. */
public final class MH {
    private MH() {}

    public static native long cc(String name, String description, boolean flag);

    public static native int cm(long context, String a, String b, String c, String d, String e, String[] tags,
            int i1, int i2, int i3, int i4, long value);

    public static native int cctx(long context, String name, int value);
}
