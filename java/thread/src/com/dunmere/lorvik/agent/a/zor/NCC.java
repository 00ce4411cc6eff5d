package com.dunmere.lorvik.agent.a.zor;

/**
 * The current thread's nesting count of protected exception
 * constructions that code runs itself ("eNCC$", the field the agent adds to
 * java.lang.Thread). Rewritten code brackets each such construction on both
 * routes: Thread.EHieNCC and Thread.EHdeNCC change the field in their own
 * bytecode, N.EHieNCC and N.EHdeNCC through this class, so the two routes
 * share one count per thread. A protected exception constructed while the
 * count is 0 was constructed by the JVM itself (an array access out of
 * bounds, a null dereference, a division by zero): no throw instruction of
 * the application reports it. Field access and the native currentThread
 * only, as in LTF: nothing here may be rewritten.
 */
public final class NCC {
    private NCC() {}

    static void enter() {
        Thread.currentThread().eNCC$++;
    }

    static void leave() {
        Thread.currentThread().eNCC$--;
    }

    /** True when code of this thread is constructing a protected exception. */
    static boolean underWay() {
        return Thread.currentThread().eNCC$ != 0;
    }
}
