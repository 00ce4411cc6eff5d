package com.dunmere.lorvik.agent.a.zor;

/** Live-debugging hits: h reports that the breakpoint with the given id was reached at the given index. */
public final class LDH {
    private LDH() {}

    public static native void h(int breakpoint, int index);
}
