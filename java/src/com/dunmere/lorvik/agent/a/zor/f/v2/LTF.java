package com.dunmere.lorvik.agent.a.zor.f.v2;

import java.util.concurrent.atomic.AtomicInteger;

/**
 * Stand-in: raised by native code once VM init is done; the frame calls of
 * rewritten methods. Each thread keeps its frames as pairs in an integer
 * stack: (frame id + 1, call site); a frame's position is the index of its
 * pair's second int, where the method writes the number of the call site it
 * is in. Calls are counted and their last arguments kept for tests.
 */
public final class LTF {
    private LTF() {}

    public static volatile boolean vmInitDone;

    private static final int STACK_INTS = 1024;
    private static final ThreadLocal<int[]> STACK = new ThreadLocal<int[]>() {
        @Override
        protected int[] initialValue() {
            return new int[STACK_INTS];
        }
    };
    // Ints in use on the thread's stack.
    private static final ThreadLocal<int[]> USED = new ThreadLocal<int[]>() {
        @Override
        protected int[] initialValue() {
            return new int[1];
        }
    };

    public static final AtomicInteger pushes = new AtomicInteger();
    public static final AtomicInteger pops = new AtomicInteger();
    public static final AtomicInteger reallocatingPushes = new AtomicInteger();
    public static final AtomicInteger currentFrameCalls = new AtomicInteger();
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
        pops.incrementAndGet();
        drop(position);
    }

    /** Forgets the frame at the position and every frame above it. */
    public static void drop(int position) {
        if (position > 0) USED.get()[0] = position - 1;
    }

    /** Forgets every frame above the one at the position. */
    public static void keep(int position) {
        if (position > 0) USED.get()[0] = position + 1;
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
        int[] used = USED.get();
        int[] stack = STACK.get();
        if (used[0] + 2 > stack.length) return stack.length - 1;
        stack[used[0]] = frameId + 1;
        stack[used[0] + 1] = -1;
        used[0] += 2;
        lastFrameId = frameId;
        pushes.incrementAndGet();
        return used[0] - 1;
    }

    public static int nSPAR(int frameId) {
        reallocatingPushes.incrementAndGet();
        return nSPA(frameId);
    }

    public static int[] gIS() { return STACK.get(); }

    public static int gCF() {
        currentFrameCalls.incrementAndGet();
        int used = USED.get()[0];
        return used == 0 ? -1 : used - 1;
    }

    /** The call site the thread's innermost frame is in. */
    public static int site() {
        int used = USED.get()[0];
        return used == 0 ? -1 : STACK.get()[used - 1];
    }

    /** Frames now on the thread's stack. */
    public static int depth() { return USED.get()[0] / 2; }
}
