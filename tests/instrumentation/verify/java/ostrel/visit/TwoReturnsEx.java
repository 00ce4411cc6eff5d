package ostrel.visit;

/** A constructor with two returns. */
public class TwoReturnsEx extends Exception {
    public int tail;

    public TwoReturnsEx(boolean early) {
        super("two");
        if (early) {
            return;
        }
        tail = 1;
    }
}
