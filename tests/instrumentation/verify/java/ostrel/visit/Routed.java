package ostrel.visit;

/** Rewritten under the Thread route: its hooks go through java.lang.Thread. */
public class Routed {
    public static void fail() {
        throw new IllegalStateException("routed");
    }

    public static Object build() {
        return new ProtectedEx("routed");
    }
}
