package com.dunmere.lorvik.agent.a.b;

/**
 * The agent's instrumentors of the error responses (kind 7), the logging
 * context marker (kind 9) and the web-application name (kind 18).
 */
public final class P {
    private P() {}

    /**
     * The class bytes rewritten by the kind's instrumentor, or null when
     * nothing changed or the rewrite failed. The loader index is -1 and the
     * name null when the caller does not know them: the agent then reads the
     * name from the bytes.
     */
    public static native byte[] i(byte[] bytes, int loaderIndex, String name, int kind);
}
