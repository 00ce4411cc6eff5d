package com.dunmere.lorvik.agent.a.p;

/** Stand-in: memory pools text. */
public final class MPP {
    private MPP() {}

    public static String mpc() {
        return "";
    }
}
