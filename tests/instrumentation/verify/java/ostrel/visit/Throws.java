package ostrel.visit;

/** Two throw sites in one method. */
public class Throws {
    public static void twice(boolean first) {
        if (first) {
            throw new IllegalStateException("first");
        }
        throw new IllegalArgumentException("second");
    }
}
