package com.dunmere.lorvik.agent.a.h;

import com.dunmere.lorvik.agent.a.zor.CRH;

/** The recent-log hooks' entries from native code. */
public final class CH {
    private CH() {}

    /** The agent's rewrite of a logger class (log4j, log4j 2, logback); null when nothing changed. */
    public static native byte[] i(byte[] bytes, int length, String name);

    /** Copies the calling thread's recent log messages into the arrays; a status (see CRH.render). */
    public static int r(byte[] providers, long[] times, int[] levels, String[] messages, String[] names) {
        return CRH.render(providers, times, levels, messages, names);
    }
}
