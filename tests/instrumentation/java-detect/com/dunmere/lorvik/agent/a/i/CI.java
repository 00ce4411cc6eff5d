package com.dunmere.lorvik.agent.a.i;

/**
 * Test double of the agent's class instrumentor, searched before the shipped
 * jar: its detection always fails, as a detection the Java side could not
 * finish would. The other members answer "nothing done".
 */
public final class CI {
    private CI() {}

    public static IR p(byte[] bytes, int kind, Object input, boolean flag, int patchId, boolean unused) {
        return null;
    }

    public static boolean g(int i, ClassLoader loader, String name, Object data) {
        return false;
    }

    public static boolean gDI(int a, int b) {
        return false;
    }

    public static boolean d(byte[] bytes, int type) {
        throw new IllegalStateException("detection failed");
    }
}
