package com.dunmere.lorvik.agent.a.i;

/** The result of a class rewrite: the new bytes and the changed methods' segments. */
public final class IR {
    private final byte[] bytes;
    private final MS[] methods;

    public IR(byte[] bytes, MS[] methods) {
        this.bytes = bytes;
        this.methods = methods != null ? methods : new MS[0];
    }

    /** The rewrite's answer as the native gives it; null when there is none. */
    static IR of(Object[] out) {
        if (out == null || out.length == 0 || !(out[0] instanceof byte[])) {
            return null;
        }
        int n = (out.length - 1) / 3;
        MS[] methods = new MS[n];
        for (int i = 0; i < n; i++) {
            methods[i] = new MS((String) out[1 + 3 * i], (String) out[2 + 3 * i], (int[]) out[3 + 3 * i]);
        }
        return new IR((byte[]) out[0], methods);
    }

    /** The new class bytes. */
    public byte[] a() {
        return bytes;
    }

    /** The segments of the i-th changed method. */
    public MS b(int i) {
        return i >= 0 && i < methods.length ? methods[i] : null;
    }

    /** The number of changed methods. */
    public int c() {
        return methods.length;
    }
}
