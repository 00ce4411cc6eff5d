package com.dunmere.lorvik.agent.a.zor.f.v2;

/**
 * Stand-in: raised by native code once VM init is done; the frame calls of
 * rewritten methods. Each thread keeps its frames as pairs in its integer
 * stack: (frame id + 1, call site); a frame's position is the index of its
 * pair's second int, where the method writes the number of the call site it
 * is in. Pushes and pops are counted and the last return call is kept, for
 * tests.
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
 *
 * They run on every call of every rewritten method and C2 inlines them into
 * each, so they stay plain field and array accesses: a monitor or a volatile
 * write here is paid on every call and makes every compiled method larger.
 * The counters are plain ints for that reason: exact for the calls of one
 * thread, while increments of threads running at once may be lost.
 */
public final class LTF {
    private LTF() {}

    public static volatile boolean vmInitDone;

    // The size the rewritten Thread constructors give every thread's stack.
    private static final int STACK_INTS = 1024;

    public static int pushes;
    public static int pops;
    public static int reallocatingPushes;
    public static int currentFrameCalls;

    // The return calls by context type; the last one made is kept as its
    // index (an int store, where a reference store pays the collector's
    // write barrier on every return).
    private static final String[] RETURN_CALLS = {"ppctx", "pctx", "ppwctx", "pwctx", "pdctx", "pdwctx", "pnonctx"};
    private static int lastReturnCall = -1;

    /** The name of the last return call made, null before the first. */
    public static String lastReturn() {
        int call = lastReturnCall;
        return call < 0 ? null : RETURN_CALLS[call];
    }

    private static void exit(int call, int position) {
        lastReturnCall = call;
        pops++;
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

    // Nothing on this side reads a frame's context yet: the entry calls only
    // have to be there.
    public static void upctx(long h) {}
    public static void uctx(long h) {}
    public static void upwctx(long h) {}
    public static void uwctx(long h) {}
    public static void udctx(long h) {}
    public static void udwctx(long h) {}
    public static void unonctx(long h) {}

    public static void ppctx(int p) { exit(0, p); }
    public static void pctx(int p) { exit(1, p); }
    public static void ppwctx(int p) { exit(2, p); }
    public static void pwctx(int p) { exit(3, p); }
    public static void pdctx(int p) { exit(4, p); }
    public static void pdwctx(int p) { exit(5, p); }
    public static void pnonctx(int p) { exit(6, p); }

    public static int nSPA(int frameId) {
        Thread thread = Thread.currentThread();
        int[] stack = stackOf(thread);
        int used = thread.iSP$;
        if (used + 2 > stack.length) return stack.length - 1;
        stack[used] = frameId + 1;
        stack[used + 1] = -1;
        thread.iSP$ = used + 2;
        pushes++;
        return used + 1;
    }

    public static int nSPAR(int frameId) {
        reallocatingPushes++;
        return nSPA(frameId);
    }

    public static int[] gIS() { return stackOf(Thread.currentThread()); }

    public static int gCF() {
        currentFrameCalls++;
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
