package com.dunmere.lorvik.agent.a.i;

/** Stand-in: bytecode analysis and rewriting done in Java. */
public final class CI {
    private CI() {}

    /** A context method's descriptor. */
    public static final class cMD {
        public cMD(String a, String b, String c) {}
    }

    public static IR p(byte[] bytes, int length, Object data, boolean z1, int i, boolean z2) {
        return null;
    }

    public static boolean g(int i, ClassLoader loader, String name, Object data) {
        return false;
    }

    public static boolean gDI(int a, int b) {
        return false;
    }

    /**
     * Whether class bytes hold method parameter annotations (type 0) or use
     * invokedynamic (type 1). Stand-in answer from the constant pool's names:
     * a parameter-annotations attribute, or the BootstrapMethods attribute
     * every invokedynamic needs. Bytes naming "ThrowInDetection" make it
     * throw, as a detection failure would.
     */
    public static boolean d(byte[] bytes, int type) {
        if (contains(bytes, "ThrowInDetection")) {
            throw new IllegalStateException("detection failed");
        }
        if (type == 0) {
            return contains(bytes, "RuntimeVisibleParameterAnnotations")
                    || contains(bytes, "RuntimeInvisibleParameterAnnotations");
        }
        return type == 1 && contains(bytes, "BootstrapMethods");
    }

    private static boolean contains(byte[] bytes, String text) {
        byte[] wanted = text.getBytes(java.nio.charset.StandardCharsets.US_ASCII);
        outer:
        for (int i = 0; i + wanted.length <= bytes.length; i++) {
            for (int j = 0; j < wanted.length; j++) {
                if (bytes[i + j] != wanted[j]) continue outer;
            }
            return true;
        }
        return false;
    }
}
