package com.dunmere.lorvik.agent.a.i;

/** Stand-in: bytecode analysis and rewriting done in Java. */
public final class CI {
    private CI() {}

    /** A context method's descriptor. */
    public static final class cMD {
        public cMD(String a, String b, String c) {}
    }

    public static IR p(byte[] bytes, int length, Object data, boolean z1, int i, boolean z2) {
        return null;
    }

    public static boolean g(int i, ClassLoader loader, String name, Object data) {
        return false;
    }

    public static boolean gDI(int a, int b) {
        return false;
    }

    public static boolean d(byte[] bytes, int length) {
        return false;
    }
}
