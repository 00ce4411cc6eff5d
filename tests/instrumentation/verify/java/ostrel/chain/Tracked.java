package ostrel.chain;

/** A user class: every method gets a frame. */
public final class Tracked {
    private final long total;

    public Tracked(long a, double b) {
        long t = a;
        try {
            t += (long) b;
        } catch (RuntimeException e) {
            t = -1;
        }
        total = t;
    }

    public long total() {
        return total;
    }

    public static double mix(long a, double b, int c) {
        long x = a * c;
        double y = b + x;
        return y;
    }

    public long scaled(long by, double extra) {
        long local = total * by;
        return local + (long) extra;
    }

    public static void thrower(String message) {
        throw new IllegalStateException(message);
    }

    /** The caught exception's handler gets a catch-all entry too (added by the test agent). */
    public static String shared(String message) {
        try {
            thrower(message);
            return "none";
        } catch (Throwable t) {
            return t.getMessage();
        }
    }

    public static String typed(String message) {
        try {
            thrower(message);
            return "none";
        } catch (IllegalStateException e) {
            return e.getMessage();
        }
    }
}
