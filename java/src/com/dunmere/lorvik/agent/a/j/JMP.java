package com.dunmere.lorvik.agent.a.j;

/** Other agents in the JVM. */
public final class JMP {
    private JMP() {}

    public static String rFM(String s) {
        return s;
    }
}
