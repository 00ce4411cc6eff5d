package com.dunmere.lorvik.agent.a.zor;

/** Stand-in: live-debugging hits. */
public final class LDH {
    private LDH() {}

    public static native void h(int breakpoint, int index);
}
