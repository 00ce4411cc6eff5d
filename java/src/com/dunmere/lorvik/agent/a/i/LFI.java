package com.dunmere.lorvik.agent.a.i;

/** Stand-in: input of the log-site instrumentation. */
public final class LFI {
    public LFI() {}

    public void alfd(String s, int i, long l, String t, int j) {}
}
