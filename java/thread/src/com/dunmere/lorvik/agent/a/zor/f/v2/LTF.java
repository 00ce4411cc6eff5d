package com.dunmere.lorvik.agent.a.zor.f.v2;

/**
 * The frame calls of rewritten methods; vmInitDone is raised by native code
 * once VM init is done. Each thread keeps its frames as pairs in its integer
 * stack: (frame id, call site); a frame's position is the index of its
 * pair's second int, where the method writes the number of the call site it
 * is in. The agent's stack hash matches a pair to a live frame by the frame
 * id its method was rewritten with.
 *
 * The entry calls name the method's kind of execution context and its
 * context hash. Per kind the thread keeps its outermost frame of that kind
 * ("pctx$", "ctx$", "pwctx$", "wctx$", "dctx$", "dwctx$" with the frame's
 * position in the matching "...fi$"; position 0 means none), and "sh$"
 * holds the hash of the preferred of those contexts (the same ranking the
 * agent applies to a hit's stack): the backup stack hash the agent takes
 * when it cannot match a hit's frames to the pairs. A frame left by an
 * exception makes no return call; the catch that resumes an older frame
 * (keep) forgets the contexts above it, and an entry finds a recorded
 * position at or above its own stale.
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
 * An entry or a return looks at its own kind's position only; the contexts
 * and "sh$" change only when the outermost frame of a kind comes or goes.
 * Nothing here writes a static field: every thread would write the same
 * cache line on every call.
 */
public final class LTF {
    private LTF() {}

    public static volatile boolean vmInitDone;

    // The size the rewritten Thread constructors give every thread's stack.
    private static final int STACK_INTS = 1024;
    // The most a reallocating push grows a stack to (8192 frames, 64 KiB):
    // deeper recursion goes on untracked rather than holding more memory.
    static final int MAX_STACK_INTS = 16384;

    /** Forgets the frame at the position and every frame above it. */
    public static void drop(int position) {
        if (position > 0) Thread.currentThread().iSP$ = position - 1;
    }

    /** Forgets every frame above the one at the position. */
    public static void keep(int position) {
        if (position <= 0) return;
        Thread thread = Thread.currentThread();
        thread.iSP$ = position + 1;
        // Frames above the position were left by the exception, without
        // their return calls.
        if (thread.pctxfi$ > position || thread.ctxfi$ > position || thread.pwctxfi$ > position
                || thread.wctxfi$ > position || thread.dctxfi$ > position || thread.dwctxfi$ > position) {
            if (thread.pctxfi$ > position) thread.pctxfi$ = 0;
            if (thread.ctxfi$ > position) thread.ctxfi$ = 0;
            if (thread.pwctxfi$ > position) thread.pwctxfi$ = 0;
            if (thread.wctxfi$ > position) thread.wctxfi$ = 0;
            if (thread.dctxfi$ > position) thread.dctxfi$ = 0;
            if (thread.dwctxfi$ > position) thread.dwctxfi$ = 0;
            backup(thread);
        }
    }

    // The position the push right after an entry call gives its frame.
    private static int entering(Thread thread) {
        return thread.iSP$ + 1;
    }

    // A recorded position at or above the entering frame's was left by an
    // exception: that frame is gone.
    private static boolean outermost(int recorded, int at) {
        return recorded == 0 || recorded >= at;
    }

    /** "sh$": the hash of the preferred context the thread is in, 0 for none. */
    static void backup(Thread thread) {
        long hash = 0;
        if (thread.pctxfi$ != 0) {
            hash = thread.pctx$;
        } else if (thread.ctxfi$ != 0) {
            hash = thread.ctx$;
        } else if (thread.pwctxfi$ != 0) {
            hash = thread.pwctx$;
        } else if (thread.wctxfi$ != 0) {
            hash = thread.wctx$;
        } else if (thread.dctxfi$ != 0) {
            hash = thread.dctx$;
        } else if (thread.dwctxfi$ != 0) {
            hash = thread.dwctx$;
        }
        thread.sh$ = hash;
    }

    public static void upctx(long h) {
        Thread thread = Thread.currentThread();
        int at = entering(thread);
        if (!outermost(thread.pctxfi$, at)) return;
        thread.pctx$ = h;
        thread.pctxfi$ = at;
        backup(thread);
    }

    public static void uctx(long h) {
        Thread thread = Thread.currentThread();
        int at = entering(thread);
        if (!outermost(thread.ctxfi$, at)) return;
        thread.ctx$ = h;
        thread.ctxfi$ = at;
        backup(thread);
    }

    public static void upwctx(long h) {
        Thread thread = Thread.currentThread();
        int at = entering(thread);
        if (!outermost(thread.pwctxfi$, at)) return;
        thread.pwctx$ = h;
        thread.pwctxfi$ = at;
        backup(thread);
    }

    public static void uwctx(long h) {
        Thread thread = Thread.currentThread();
        int at = entering(thread);
        if (!outermost(thread.wctxfi$, at)) return;
        thread.wctx$ = h;
        thread.wctxfi$ = at;
        backup(thread);
    }

    public static void udctx(long h) {
        Thread thread = Thread.currentThread();
        int at = entering(thread);
        if (!outermost(thread.dctxfi$, at)) return;
        thread.dctx$ = h;
        thread.dctxfi$ = at;
        backup(thread);
    }

    public static void udwctx(long h) {
        Thread thread = Thread.currentThread();
        int at = entering(thread);
        if (!outermost(thread.dwctxfi$, at)) return;
        thread.dwctx$ = h;
        thread.dwctxfi$ = at;
        backup(thread);
    }

    /** A method that is no context of any kind: nothing to keep. */
    public static void unonctx(long h) {}

    public static void ppctx(int p) {
        Thread thread = Thread.currentThread();
        if (thread.pctxfi$ == p) {
            thread.pctxfi$ = 0;
            backup(thread);
        }
        drop(p);
    }

    public static void pctx(int p) {
        Thread thread = Thread.currentThread();
        if (thread.ctxfi$ == p) {
            thread.ctxfi$ = 0;
            backup(thread);
        }
        drop(p);
    }

    public static void ppwctx(int p) {
        Thread thread = Thread.currentThread();
        if (thread.pwctxfi$ == p) {
            thread.pwctxfi$ = 0;
            backup(thread);
        }
        drop(p);
    }

    public static void pwctx(int p) {
        Thread thread = Thread.currentThread();
        if (thread.wctxfi$ == p) {
            thread.wctxfi$ = 0;
            backup(thread);
        }
        drop(p);
    }

    public static void pdctx(int p) {
        Thread thread = Thread.currentThread();
        if (thread.dctxfi$ == p) {
            thread.dctxfi$ = 0;
            backup(thread);
        }
        drop(p);
    }

    public static void pdwctx(int p) {
        Thread thread = Thread.currentThread();
        if (thread.dwctxfi$ == p) {
            thread.dwctxfi$ = 0;
            backup(thread);
        }
        drop(p);
    }

    public static void pnonctx(int p) { drop(p); }

    /** Pushes the frame's pair; a full stack leaves the frame untracked. */
    public static int nSPA(int frameId) {
        Thread thread = Thread.currentThread();
        return push(thread, stackOf(thread), frameId);
    }

    /**
     * Pushes the frame's pair, growing a full stack first (by doubling, up
     * to MAX_STACK_INTS). Frames below keep writing their call sites into
     * the array they took at their entry, so the grown copy holds the site
     * each of them was in when it grew.
     */
    public static int nSPAR(int frameId) {
        Thread thread = Thread.currentThread();
        int[] stack = stackOf(thread);
        if (thread.iSP$ + 2 > stack.length && stack.length < MAX_STACK_INTS) {
            int size = 2 * stack.length;
            int[] grown = new int[size < MAX_STACK_INTS ? size : MAX_STACK_INTS];
            System.arraycopy(stack, 0, grown, 0, stack.length);
            thread.iS$ = grown;
            stack = grown;
        }
        return push(thread, stack, frameId);
    }

    private static int push(Thread thread, int[] stack, int frameId) {
        int used = thread.iSP$;
        if (used + 2 > stack.length) return stack.length - 1;
        stack[used] = frameId;
        stack[used + 1] = -1;
        thread.iSP$ = used + 2;
        return used + 1;
    }

    public static int[] gIS() { return stackOf(Thread.currentThread()); }

    public static int gCF() {
        int used = Thread.currentThread().iSP$;
        return used == 0 ? -1 : used - 1;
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
