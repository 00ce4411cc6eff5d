package com.dunmere.lorvik.agent.a.h;

/** Stand-in: web-application hooks. */
public final class XH {
    private XH() {}

    public static native String h(Object a, int kind, Object b);

    public static native void cpf(String a, Object b, String c, String d);

    public static native byte[] i(byte[] bytes, int length, String name);
}
