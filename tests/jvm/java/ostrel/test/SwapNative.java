package ostrel.test;

/** The test agent replaces these bytes with native bytes while the class loads. */
public final class SwapNative {
    public static int value() {
        return 10;
    }
}
