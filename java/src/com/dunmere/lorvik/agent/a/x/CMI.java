package com.dunmere.lorvik.agent.a.x;

/** Stand-in: input of context-method instrumentation. */
public final class CMI {
    public CMI() {}

    public void aci(String s, long l, boolean z) {}
}
