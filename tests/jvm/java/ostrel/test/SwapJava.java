package ostrel.test;

/** The test agent replaces these bytes through a Java byte[] while the class loads. */
public final class SwapJava {
    public static int value() {
        return 1;
    }
}
