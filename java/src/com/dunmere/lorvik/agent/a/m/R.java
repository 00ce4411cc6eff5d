package com.dunmere.lorvik.agent.a.m;

/** Result of the recording-location parser: the instruction index and the key of every method. */
public final class R {
    /** One method hash of a result. */
    public static final class MH {
        public String a;
        public String b;
        public int c;

        public MH() {}

        public MH(String name, String desc, int key) {
            a = name;
            b = desc;
            c = key;
        }
    }

    private final int index;
    private final MH[] methods;

    public R() {
        this(0, new MH[0]);
    }

    public R(int index, MH[] methods) {
        this.index = index;
        this.methods = methods;
    }

    public int a() {
        return index;
    }

    public MH[] b() {
        return methods;
    }
}
