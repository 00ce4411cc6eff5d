package com.dunmere.lorvik.agent.a.h;

/** Stand-in: hit reports from log frameworks. */
public final class AH {
    private AH() {}

    public static native String iH(String a, String b, String c, String d, boolean flag, Object[] args);
}
