package ostrel.test;

/** Stacks for the hit sequence: each path ends in NativeHit.hit(), registered by the test. */
public final class Hits {
    public static void direct() { NativeHit.hit(); }

    public static void atDepth(int depth) {
        if (depth <= 1) {
            NativeHit.hit();
        } else {
            atDepth(depth - 1);
        }
    }

    /** A class loader's method between the hit and the user frame below it. */
    public static final class Loader extends ClassLoader {
        public void run() { NativeHit.hit(); }
    }

    public static void viaLoader() { new Loader().run(); }

    /** A class the test keeps out of the filter. */
    public static final class Outside {
        public static void run() { NativeHit.hit(); }

        public static void down(int depth) {
            if (depth <= 1) {
                NativeHit.hit();
            } else {
                down(depth - 1);
            }
        }
    }

    /** Twenty frames outside the filter between the hit and the user frame. */
    public static void underOutside() { Outside.down(20); }

    /** A native of a class in the filter, registered by the test: never the user frame. */
    public static native void ownNative();

    public static void viaOwnNative() { ownNative(); }

    /** A class whose native record the test makes impossible to build. */
    public static final class NoStorage {
        public static void run() { NativeHit.hit(); }
    }

    /** Concrete classes with public instance methods: strong contexts. */
    public static class Service {
        public void handle() { new Worker().work(); }
    }

    public static class Worker {
        public void work() { NativeHit.hit(); }
    }

    /** Deprioritized by the test. */
    public static class Deprioritized {
        public void handle() { NativeHit.hit(); }
    }

    /** Static: at most a weak context. */
    public static void weakEntry() { new Service().handle(); }

    public static void weakOverDeprioritized() { new Deprioritized().handle(); }

    private static void privateEntry() { NativeHit.hit(); }

    public static void viaPrivate() { privateEntry(); }

    /** One logging place, reached along two call paths. */
    public static void logSite() { NativeHit.hit(); }

    public static void callerA() { logSite(); }

    public static void callerB() { logSite(); }

    /**
     * A logging place as a log event's hook leaves it: the agent's own entry
     * (XMH, whose native XH.h the test registers) above the logging frame.
     */
    public static void viaLogEntry() { com.dunmere.lorvik.agent.a.zor.XMH.log(40, "m", null); }
}
