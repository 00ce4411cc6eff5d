package com.dunmere.lorvik.agent.a.p;

/** Stand-in: garbage-collection text. */
public final class GCP {
    private GCP() {}

    public static String gcp() {
        return "";
    }
}
