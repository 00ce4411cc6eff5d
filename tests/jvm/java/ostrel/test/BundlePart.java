package ostrel.test;

/** The second class of a test feature's bundle. */
public class BundlePart {
    protected int state;

    public void touch() {
        state++;
    }
}
