package com.dunmere.lorvik.agent.a.p;

/** Stand-in: system properties. */
public final class SPP {
    private SPP() {}

    public static String[] spp() {
        return new String[0];
    }
}
