package com.dunmere.lorvik.agent.a.zor.tku;

/** Stand-in: tiny-key data. */
public final class TKD {
    private TKD() {}

    public static void uSUP(String s) {}
}
