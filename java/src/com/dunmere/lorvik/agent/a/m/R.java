package com.dunmere.lorvik.agent.a.m;

/** Stand-in: result of the recording-location parser. */
public final class R {
    /** One method hash of a result. */
    public static final class MH {
        public String a;
        public String b;
        public int c;
    }

    public int a() {
        return 0;
    }

    public MH[] b() {
        return new MH[0];
    }
}
