package ostrel.test;

/**
 * Compiled with -g, so its methods carry local-variable tables. While
 * sample() waits in inspect(), its parameters and its one local are live.
 * While skipped() waits there, the range of its block's local ends at the
 * call, which is also where the branch past the block lands.
 */
public class Locals {
    /** Registered by the test: the locals of its caller, as text. */
    static native String inspect();

    public static String sample(int i, long l, double d, float f, Object o, int[] a) {
        long sum = l + i;
        return inspect() + (sum == 0 ? "" : "");
    }

    static String kept;

    public static String skipped(int fill) {
        if (fill > 0) {
            String gone = "gone " + fill;
            kept = gone;
        }
        return inspect();
    }
}
