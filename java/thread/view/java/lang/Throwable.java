package java.lang;

/**
 * Compile-time view of java.lang.Throwable for the classes under thread/src:
 * the JVM's record of where the throwable was raised, which the agent makes
 * public when the class loads (the hit counts per hash key), and the count
 * of the agent's handled throws of the object, a field the agent adds
 * (ThrowReports). Compiled only for those classes; it never ships.
 */
public class Throwable {
    public transient Object backtrace;
    public int nc$;
}
