package com.dunmere.lorvik.agent.a.m;

/** Stand-in: the recording-location parser. */
public final class U {
    private U() {}

    public static R p(I input) {
        return new R();
    }
}
