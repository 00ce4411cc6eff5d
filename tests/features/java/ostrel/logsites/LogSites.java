package ostrel.logsites;

/** Methods whose logging calls are log sites. */
public class LogSites {
    static int logged;

    static void warn(String message) {
        logged++;
    }

    static void info(String message) {
        logged++;
    }

    /** Three calls of warn, with a call of info between the first two. */
    public static void threeWarnings() {
        warn("one");
        info("between");
        warn("two");
        warn("three");
    }

    /** One warning, read through a field first. */
    public static int oneWarning() {
        int before = logged;
        warn("only");
        return before;
    }
}
