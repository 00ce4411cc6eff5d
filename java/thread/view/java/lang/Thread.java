package java.lang;

/**
 * Compile-time view of java.lang.Thread for the lite-frame calls: the two
 * fields the agent adds to the class when it loads (public, so the calls
 * reach them without reflection) and the native currentThread, which has
 * no bytecode to rewrite. Only LTF is compiled against it; it never ships.
 */
public class Thread {
    public int[] iS$;
    public int iSP$;

    public static native Thread currentThread();
}
