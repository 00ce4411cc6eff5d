package ostrel.test;

/**
 * User code (inside the hit tests' filter) for the context search, around
 * library code (ContextLibrary, outside it): each entry ends in NativeHit.hit
 * or in its own native, both registered by the test.
 */
public final class HitsContext {
    /** Library code above the user frame. */
    public static void throughLibrary() { ContextLibrary.relay(); }

    /** Library code between user frames. */
    public static void libraryToWorker() { ContextLibrary.toWorker(); }

    public static void libraryToService() { ContextLibrary.toService(); }

    /** Concrete classes with public instance methods: strong contexts. */
    public static class Service {
        public void handle() { new Worker().work(); }
    }

    public static class Worker {
        public void work() { NativeHit.hit(); }
    }

    /** A native method of user code. */
    public static final class NativeService {
        public static native void hit();
    }

    /** Deprioritized by the test. */
    public static final class Deprioritized {
        public static void viaNative() { NativeService.hit(); }
    }
}
