package com.dunmere.lorvik.agent.a.i;

import com.dunmere.lorvik.agent.a.x.CMI;
import com.dunmere.lorvik.agent.reqinv.RII;

/**
 * The agent's class instrumentor: bytecode analysis and rewriting asked for
 * by native code.
 *
 * The rewrite itself is the agent's own (its class-file library and code
 * visitors, through the native r, which the agent registers on this class):
 * no second bytecode library is loaded into the application's JVM, where
 * one on the boot class path would also shadow the application's own copy.
 * This side hands over the class bytes with what the caller's input names.
 */
public final class CI {
    private CI() {}

    /** A context method's descriptor. */
    public static final class cMD {
        public cMD(String a, String b, String c) {}
    }

    /**
     * Instruments class bytes for one kind of instrumentation (the visitor id
     * of the feature: 2 for log events, through XH.i; 10 for recent log messages, through CH.i; 7 for
     * error responses, 9 for the logging context marker and 18 for the web-application name, through
     * P.i; 8 for context methods, 11 for invocation counting, 16 for log-site counting) with the
     * caller's input. Kind 6, the class-loader
     * patcher's, takes no input: the class-loading methods of the JBoss
     * Modules, Felix and Equinox loader classes then answer a name in the
     * agent's package from the boot class path before their own lookup. The
     * new bytes and, per changed method, the ranges of inserted code; null
     * when nothing changed or the rewrite failed. It never throws: the class
     * then keeps its bytes.
     */
    public static IR p(byte[] bytes, int kind, Object input, boolean flag, int patchId, boolean unused) {
        if (bytes == null) {
            return null;
        }
        try {
            if (kind == 2) {
                // The log-event hooks: the agent's own instrumentor finds
                // the dispatch method by the class's name in the bytes.
                byte[] hooked = com.dunmere.lorvik.agent.a.h.XH.i(bytes, -1, null);
                return hooked != null ? new IR(hooked, null) : null;
            }
            if (kind == 10) {
                // The recent-log hooks: the input configures the rings the
                // rewritten logger methods will fill.
                if (input instanceof CRI) {
                    CRI ring = (CRI) input;
                    com.dunmere.lorvik.agent.a.zor.CRH.configure(ring.count, ring.minLevel);
                }
                byte[] hooked = com.dunmere.lorvik.agent.a.h.CH.i(bytes, -1, null);
                return hooked != null ? new IR(hooked, null) : null;
            }
            if (kind == 7 || kind == 9 || kind == 18) {
                // Error responses, the logging context marker and the
                // web-application name: the agent's own instrumentor of the
                // kind finds the method by the class's name in the bytes.
                byte[] hooked = com.dunmere.lorvik.agent.a.b.P.i(bytes, -1, null, kind);
                return hooked != null ? new IR(hooked, null) : null;
            }
            String[] methods = null;
            long[] values = null;
            boolean[] marks = null;
            String[] texts = null;
            int[] counts = null;
            if (input instanceof LFI) {
                LFI sites = (LFI) input;
                int n = sites.size();
                methods = new String[n];
                values = new long[n];
                texts = new String[n];
                counts = new int[n];
                for (int i = 0; i < n; i++) {
                    methods[i] = sites.method(i);
                    values[i] = sites.id(i);
                    texts[i] = sites.invocation(i);
                    counts[i] = sites.invocationCount(i);
                }
            } else if (input instanceof RII) {
                RII counted = (RII) input;
                methods = counted.methods();
                values = counted.ids();
            } else if (input instanceof CMI) {
                CMI contexts = (CMI) input;
                methods = contexts.methods();
                values = contexts.hashes();
                marks = contexts.strong();
            }
            return IR.of(r(bytes, kind, input, methods, values, marks, texts, counts, flag, patchId));
        } catch (Throwable t) {
            return null;
        }
    }

    /**
     * The rewrite: {new bytes, then per changed method with inserted code its
     * name, descriptor and int[] segment bounds}, or null when nothing
     * changed. Each listed method (name immediately followed by descriptor)
     * has its value, mark, text and count at its own index.
     */
    private static native Object[] r(byte[] bytes, int kind, Object input, String[] methods, long[] values,
            boolean[] marks, String[] texts, int[] counts, boolean flag, int patchId);

    public static boolean g(int i, ClassLoader loader, String name, Object data) {
        return false;
    }

    public static boolean gDI(int a, int b) {
        return false;
    }

    /**
     * Whether class bytes hold method parameter annotations (type 0) or use
     * invokedynamic (type 1): whether the constant pool names a parameter
     * annotations attribute, or the BootstrapMethods attribute every
     * invokedynamic needs. An attribute's name is in the pool when the class
     * has such an attribute; a string constant of the same text may also
     * answer true, which makes the caller treat the class as the careful
     * case.
     */
    public static boolean d(byte[] bytes, int type) {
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
