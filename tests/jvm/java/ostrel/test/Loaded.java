package ostrel.test;

/** Loaded by name, prepared, and retransformed by the event tests. */
public final class Loaded {
    public static int value() {
        return 42;
    }
}
