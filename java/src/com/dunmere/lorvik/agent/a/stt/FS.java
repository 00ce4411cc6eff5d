package com.dunmere.lorvik.agent.a.stt;

/** Stand-in: frame statistics. */
public final class FS {
    private FS() {}

    public static void pFC() {}
}
