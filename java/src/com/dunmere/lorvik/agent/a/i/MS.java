package com.dunmere.lorvik.agent.a.i;

/** Stand-in: the segments of one method. */
public final class MS {
    public String a() {
        return null;
    }

    public String b() {
        return null;
    }

    public int[] c() {
        return null;
    }

    public int d() {
        return 0;
    }
}
