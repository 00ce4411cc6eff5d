package com.dunmere.lorvik.agent.a.f;

/**
 * Finally segments of a method from its class bytes, for a JVM whose
 * exception tables the agent cannot read itself. HotSpot's can always be
 * read, so the agent never asks here on the JVMs it runs on; the answer is
 * "not computed" (null), which the agent takes as a method without finally
 * segments, never as segments of its own making.
 */
public final class U {
    private U() {}

    public static int[] p(byte[] code, String name, String desc, boolean flag) {
        return null;
    }
}
