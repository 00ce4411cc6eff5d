package com.dunmere.lorvik.agent.a.zor;

/**
 * A call counter for the test doubles of the hooks that inserted code
 * calls. The hooks run inside rewritten JDK classes (Thread, Throwable),
 * so they must call nothing the transformer may rewrite: an AtomicInteger or a
 * ThreadLocal would call the hooks again from inside themselves until the
 * thread's stack overflows. The monitors are the JVM's own (no Java code
 * runs to take them), and the agent's classes are never rewritten.
 *
 * Every application thread that throws or catches counts here, so the
 * count is kept in stripes, each under a monitor of its own and picked by
 * the calling thread's identity hash: threads on different stripes never
 * wait for one another. The count is the sum of the stripes.
 */
public final class Tally {
    private static final int STRIPES = 16;
    // Only the first int of a stripe counts; the rest keeps two stripes
    // off one cache line.
    private static final int STRIPE_INTS = 16;

    private final int[][] stripes = new int[STRIPES][STRIPE_INTS];

    public int get() {
        int sum = 0;
        for (int[] stripe : stripes) {
            synchronized (stripe) {
                sum += stripe[0];
            }
        }
        return sum;
    }

    public void increment() {
        add(1);
    }

    public void decrement() {
        add(-1);
    }

    private void add(int delta) {
        int[] stripe = stripes[System.identityHashCode(Thread.currentThread()) & (STRIPES - 1)];
        synchronized (stripe) {
            stripe[0] += delta;
        }
    }
}
