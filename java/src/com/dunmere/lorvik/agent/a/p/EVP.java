package com.dunmere.lorvik.agent.a.p;

/** Stand-in: environment variables. */
public final class EVP {
    private EVP() {}

    public static String[] evp() {
        return new String[0];
    }
}
