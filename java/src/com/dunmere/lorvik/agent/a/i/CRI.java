package com.dunmere.lorvik.agent.a.i;

/** The recent-log hooks' input without the capture engine: the ring's length and the lowest level kept. */
public final class CRI {
    public final int count;
    public final int minLevel;

    public CRI(int count, int minLevel) {
        this.count = count;
        this.minLevel = minLevel;
    }
}
