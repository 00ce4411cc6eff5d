package com.dunmere.lorvik.agent.a.i;

/** Stand-in: input of recent-log rendering. */
public final class CRI {
    public CRI(int a, int b) {}
}
