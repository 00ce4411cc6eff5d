package com.dunmere.lorvik.agent.a.stt;

/**
 * Frame statistics: the agent's worker calls pFC at the interval of the
 * frame statistics.
 * Frames are not counted on this side yet, so there is nothing to flush.
 */
public final class FS {
    private FS() {}

    public static void pFC() {}
}
