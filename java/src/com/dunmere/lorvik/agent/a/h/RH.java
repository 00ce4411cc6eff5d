package com.dunmere.lorvik.agent.a.h;

/** Stand-in: request reports. */
public final class RH {
    private RH() {}

    public static native void h(int kind, String text);
}
