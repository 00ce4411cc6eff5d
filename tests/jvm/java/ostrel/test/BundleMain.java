package ostrel.test;

/** The main class of a test feature's bundle: its value method is hooked. */
public class BundleMain {
    public static int value() {
        return 1;
    }

    public static int twice(int n) {
        return n + n;
    }
}
