package com.dunmere.lorvik.agent.a.j;

/** Stand-in: bundle values. */
public final class XPV {
    private XPV() {}

    public static String EV(String s) {
        return s;
    }
}
