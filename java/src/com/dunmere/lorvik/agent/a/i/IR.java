package com.dunmere.lorvik.agent.a.i;

/** Stand-in: result of a Java-side class rewrite. */
public final class IR {
    public byte[] a() {
        return null;
    }

    public MS b(int i) {
        return null;
    }

    public int c() {
        return 0;
    }
}
