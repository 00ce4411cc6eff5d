package com.dunmere.lorvik.agent.a.m;

/** Stand-in: swallowed-exception locator. */
public final class SL {
    private SL() {}

    public static int[] l(byte[] code, String name, String desc, boolean flag) {
        return new int[0];
    }
}
