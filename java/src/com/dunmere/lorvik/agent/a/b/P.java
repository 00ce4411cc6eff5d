package com.dunmere.lorvik.agent.a.b;

/** Stand-in: live-debugging breakpoint classes. */
public final class P {
    private P() {}

    public static native byte[] i(byte[] bytes, int length, String name, int kind);
}
