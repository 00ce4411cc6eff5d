package com.dunmere.lorvik.agent.a.m;

/**
 * Swallowing catch blocks of a method from its class bytes. The agent finds
 * them itself in the method's code on the JVMs it runs on, so nothing asks
 * here; the answer is "none found".
 */
public final class SL {
    private SL() {}

    public static int[] l(byte[] code, String name, String desc, boolean flag) {
        return new int[0];
    }
}
