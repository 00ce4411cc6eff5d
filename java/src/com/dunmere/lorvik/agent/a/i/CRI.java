package com.dunmere.lorvik.agent.a.i;

/**
 * Input of recent-log rendering (a/h/CH.r). Nothing renders recent log
 * messages on this side yet, so it keeps nothing.
 */
public final class CRI {
    public CRI(int a, int b) {}
}
