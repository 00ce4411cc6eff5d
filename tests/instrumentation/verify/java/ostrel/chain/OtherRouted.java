package ostrel.chain;

/** Not a user class, rewritten under the Thread route (the guard is down). */
public final class OtherRouted {
    private OtherRouted() {}

    public static String caught() {
        try {
            throw new IllegalArgumentException("routed");
        } catch (IllegalArgumentException e) {
            return e.getMessage();
        }
    }
}
