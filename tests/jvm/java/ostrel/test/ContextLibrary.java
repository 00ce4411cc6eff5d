package ostrel.test;

/** Outside the hit tests' filter: library frames between HitsContext's. */
public final class ContextLibrary {
    public static void relay() { NativeHit.hit(); }

    public static void toWorker() { new HitsContext.Worker().work(); }

    public static void toService() { new HitsContext.Service().handle(); }
}
