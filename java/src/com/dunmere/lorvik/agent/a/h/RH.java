package com.dunmere.lorvik.agent.a.h;

/** Request reports: h hands the agent an error response's status and text. */
public final class RH {
    private RH() {}

    public static native void h(int kind, String text);
}
