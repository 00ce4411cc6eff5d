package java.lang;

/**
 * Compile-time view of java.lang.Throwable for the hit counts per hash key:
 * the JVM's record of where the throwable was raised, which the agent makes
 * public when the class loads. Compiled only for the classes under
 * thread/src; it never ships.
 */
public class Throwable {
    public transient Object backtrace;
}
