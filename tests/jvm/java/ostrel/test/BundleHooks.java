package ostrel.test;

/** What the test features' hooks call: a count the test reads. */
public final class BundleHooks {
    private BundleHooks() {}

    public static volatile int calls;

    public static void hit() {
        calls++;
    }
}
