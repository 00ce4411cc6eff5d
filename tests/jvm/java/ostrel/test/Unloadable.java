package ostrel.test;

/** Loaded by IsolatedLoader and left to be unloaded. */
public class Unloadable {
    public int work(int x) {
        try {
            return 100 / x;
        } catch (ArithmeticException e) {
            return -1;
        }
    }

    public int other() {
        return 7;
    }
}
