package ostrel.test;

/** Recurses to a given depth, then asks native code about its stack. */
public final class Deep {
    /** Registered by the test: the size of a stack of at most max frames from start. */
    public static native int stackSize(int max, int start);
    /** Registered by the test: the method name of frame index of a stack from start. */
    public static native String frameName(int start, int index);

    /** Registered by the test: caching of stacks through one thread handle. */
    public static native int cachedStacks();

    public static int cached(int depth) { return depth <= 1 ? cachedStacks() : cached(depth - 1); }

    public static int size(int depth, int max, int start) {
        return depth <= 1 ? stackSize(max, start) : size(depth - 1, max, start);
    }
    public static String nameAt(int start, int index) { return frameName(start, index); }

    /**
     * Registered by the test: the method names of the stack below skip top frames (at most max
     * frames), walked from the top, or from the deepest frame up when reverse.
     */
    public static native String frameNames(int max, boolean reverse, int skip);

    public static String outer(int max, boolean reverse, int skip) { return middle(max, reverse, skip); }
    static String middle(int max, boolean reverse, int skip) { return inner(max, reverse, skip); }
    static String inner(int max, boolean reverse, int skip) { return frameNames(max, reverse, skip); }

    /**
     * Registered by the test: how the stack read for a depth limit (at most max frames below the
     * native) differs from one read of every frame; empty when it does not.
     */
    public static native String limitedReadDiff(int max, int limit);

    public static String limited(int depth, int max, int limit) {
        return depth <= 1 ? limitedReadDiff(max, limit) : limited(depth - 1, max, limit);
    }
}
