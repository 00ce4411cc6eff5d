package ostrel.test;

/** Methods that run-time instrumentation rewrites while the test runs them. */
public final class RunTimeTarget {
    private RunTimeTarget() {}

    /** Forty-odd instructions of plain arithmetic, then a throw at a known place. */
    public static int sum(int n) {
        int a = n + 1;
        int b = a * 2;
        int c = b - 3;
        int d = c + a;
        int e = d * b;
        int f = e - c;
        int g = f + d;
        int h = g * 2;
        int i = h - e;
        int j = i + f;
        if (n < 0) {
            throw new IllegalArgumentException("negative");
        }
        return j + g + h;
    }

    public static int counted(int n) {
        return n + 1;
    }

    public static int entry(int n) {
        return n * 3;
    }

    public RunTimeTarget(int unused) {}
}
