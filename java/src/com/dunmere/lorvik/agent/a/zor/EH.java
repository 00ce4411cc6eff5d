package com.dunmere.lorvik.agent.a.zor;

/** Stand-in: throw reports from inserted code. */
public final class EH {
    private EH() {}

    public static native void t(Object throwable, boolean deeper);
}
