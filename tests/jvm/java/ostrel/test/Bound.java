package ostrel.test;

/** Members bound by position, one of each wrapper kind the bindings choose. */
public final class Bound {
    public static int sCount = 3;
    public int count = 7;
    public String label = "bound";

    public Bound() {}
    public static long twice(long v) { return 2 * v; }
    public int plus(int v) { return count + v; }
    public String name() { return label; }
}
