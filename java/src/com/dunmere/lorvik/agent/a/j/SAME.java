package com.dunmere.lorvik.agent.a.j;

/** Stand-in: source-attach manifest values. */
public final class SAME {
    private SAME() {}

    public static String[] eSR(String s) {
        return new String[0];
    }
}
