package com.dunmere.lorvik.agent.a.b;

/** Live-debugging breakpoints: i hands a class's bytes to the agent, which places its breakpoints in them. */
public final class P {
    private P() {}

    public static native byte[] i(byte[] bytes, int length, String name, int kind);
}
