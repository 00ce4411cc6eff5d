package com.dunmere.lorvik.agent.a.i;

/** The inserted code of one changed method: ranges of instructions of its new code. */
public final class MS {
    private final String name;
    private final String descriptor;
    private final int[] bounds;

    public MS(String name, String descriptor, int[] bounds) {
        this.name = name;
        this.descriptor = descriptor;
        this.bounds = bounds != null ? bounds : new int[0];
    }

    /** The method's name. */
    public String a() {
        return name;
    }

    /** The method's descriptor. */
    public String b() {
        return descriptor;
    }

    /** Start and end (exclusive) of each segment, alternating. */
    public int[] c() {
        return bounds;
    }

    /** The number of segments. */
    public int d() {
        return bounds.length / 2;
    }
}
