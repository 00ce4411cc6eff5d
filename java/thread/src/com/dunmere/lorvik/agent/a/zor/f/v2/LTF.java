package com.dunmere.lorvik.agent.a.zor.f.v2;

import com.dunmere.lorvik.agent.a.zor.Tally;

/**
 * Stand-in: raised by native code once VM init is done; the frame calls of
 * rewritten methods. Each thread keeps its frames as pairs in its integer
 * stack: (frame id + 1, call site); a frame's position is the index of its
 * pair's second int, where the method writes the number of the call site it
 * is in. Calls are counted and their last arguments kept for tests.
 *
 * The stack and the number of ints in use live in the fields the agent adds
 * to java.lang.Thread ("iS$", allocated by the rewritten Thread
 * constructors, and "iSP$"). These calls run at the entry and exit of every
 * rewritten method, JDK methods included when the filter takes the JDK in,
 * so they call nothing the transformer may rewrite: Thread.currentThread is
 * native, and everything else here is field and array access or the
 * agent's own classes (a ThreadLocal here would recurse through the rewritten
 * ThreadLocal until the stack overflowed). This class is compiled against a
 * view of Thread that names the added fields.
 */
public final class LTF {
    private LTF() {}

    public static volatile boolean vmInitDone;

    // The size the rewritten Thread constructors give every thread's stack.
    private static final int STACK_INTS = 1024;

    public static final Tally pushes = new Tally();
    public static final Tally pops = new Tally();
    public static final Tally reallocatingPushes = new Tally();
    public static final Tally currentFrameCalls = new Tally();
    public static volatile String lastEntry;
    public static volatile long lastContextHash;
    public static volatile String lastReturn;
    public static volatile int lastFrameId;

    private static void entry(String name, long contextHash) {
        lastEntry = name;
        lastContextHash = contextHash;
    }

    private static void exit(String name, int position) {
        lastReturn = name;
        count(pops);
        drop(position);
    }

    /** Forgets the frame at the position and every frame above it. */
    public static void drop(int position) {
        if (position > 0) Thread.currentThread().iSP$ = position - 1;
    }

    /** Forgets every frame above the one at the position. */
    public static void keep(int position) {
        if (position > 0) Thread.currentThread().iSP$ = position + 1;
    }

    public static void upctx(long h) { entry("upctx", h); }
    public static void uctx(long h) { entry("uctx", h); }
    public static void upwctx(long h) { entry("upwctx", h); }
    public static void uwctx(long h) { entry("uwctx", h); }
    public static void udctx(long h) { entry("udctx", h); }
    public static void udwctx(long h) { entry("udwctx", h); }
    public static void unonctx(long h) { entry("unonctx", h); }

    public static void ppctx(int p) { exit("ppctx", p); }
    public static void pctx(int p) { exit("pctx", p); }
    public static void ppwctx(int p) { exit("ppwctx", p); }
    public static void pwctx(int p) { exit("pwctx", p); }
    public static void pdctx(int p) { exit("pdctx", p); }
    public static void pdwctx(int p) { exit("pdwctx", p); }
    public static void pnonctx(int p) { exit("pnonctx", p); }

    public static int nSPA(int frameId) {
        Thread thread = Thread.currentThread();
        int[] stack = stackOf(thread);
        int used = thread.iSP$;
        if (used + 2 > stack.length) return stack.length - 1;
        stack[used] = frameId + 1;
        stack[used + 1] = -1;
        thread.iSP$ = used + 2;
        lastFrameId = frameId;
        count(pushes);
        return used + 1;
    }

    public static int nSPAR(int frameId) {
        count(reallocatingPushes);
        return nSPA(frameId);
    }

    public static int[] gIS() { return stackOf(Thread.currentThread()); }

    public static int gCF() {
        count(currentFrameCalls);
        int used = Thread.currentThread().iSP$;
        return used == 0 ? -1 : used - 1;
    }

    /** The call site the thread's innermost frame is in. */
    public static int site() {
        Thread thread = Thread.currentThread();
        int used = thread.iSP$;
        return used == 0 ? -1 : stackOf(thread)[used - 1];
    }

    /** Frames now on the thread's stack. */
    public static int depth() { return Thread.currentThread().iSP$ / 2; }

    // Null only while this class initializes: creating the tallies runs
    // Object's constructor, which calls back here once java.lang.Object is
    // rewritten.
    private static void count(Tally tally) {
        if (tally != null) tally.incrementAndGet();
    }

    // A thread built before java.lang.Thread was rewritten has no stack yet.
    private static int[] stackOf(Thread thread) {
        int[] stack = thread.iS$;
        if (stack == null) {
            stack = new int[STACK_INTS];
            thread.iS$ = stack;
        }
        return stack;
    }
}
