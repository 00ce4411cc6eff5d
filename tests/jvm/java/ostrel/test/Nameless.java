package ostrel.test;

/** Its bytes are defined without a name by the event tests. */
public final class Nameless {
    public static final long CONSTANT = 1234567890123L;
    public static final double RATIO = 0.5;
}
