package ostrel.test;

/** Outside the hit tests' filter: the native that runs the hit the test prepared. */
public final class NativeHit {
    /** Registered by the test. */
    public static native void hit();
}
