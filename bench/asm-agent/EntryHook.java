package entryhook;

// What the entry-hook agent's inserted calls reach: on the boot class path,
// so that every class, the platform's included, can call it. It does
// nothing: the comparison measures the agent's rewriting and the calls.
public final class EntryHook {
    private EntryHook() {}

    public static void enter() {}
}
