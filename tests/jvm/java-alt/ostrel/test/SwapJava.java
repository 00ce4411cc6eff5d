package ostrel.test;

/** The replacement the test agent loads in place of the first build. */
public final class SwapJava {
    public static int value() {
        return 2;
    }
}
