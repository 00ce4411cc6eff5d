package com.dunmere.lorvik.agent.a.zor;

/**
 * A call counter for the hooks that inserted code calls. The hooks run
 * inside rewritten JDK classes whenever the JDK is in the filter, so they
 * must call nothing the transformer may rewrite: an AtomicInteger or a
 * ThreadLocal would call the hooks again from inside themselves until the
 * thread's stack overflows. The monitor is the JVM's own (no Java code runs
 * to take it), and the agent's classes are never rewritten.
 */
public final class Tally {
    private int value;

    public synchronized int get() {
        return value;
    }

    public synchronized int incrementAndGet() {
        return ++value;
    }

    public synchronized int decrementAndGet() {
        return --value;
    }
}
