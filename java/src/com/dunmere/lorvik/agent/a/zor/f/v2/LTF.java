package com.dunmere.lorvik.agent.a.zor.f.v2;

/** Stand-in: raised by native code once VM init is done. */
public final class LTF {
    private LTF() {}

    public static volatile boolean vmInitDone;
}
