package com.dunmere.lorvik.agent.a.zor;

/**
 * Tiny keys of the capture engine on the Java side: what the agent says of
 * the hash key of each hit it handles goes into the global table of hash
 * keys (GlobalHashKeys, HS.gT), which the agent reads for its diagnostics
 * and its log of filtered exceptions.
 *
 * The tiny key's bytes are not kept: the agent keeps its own per request
 * key and writes every short link itself, into exception messages (its own
 * switch decides, so sEtl has nothing to keep) and into log messages.
 * This side hands out no hit indexes (it never sets a thread's "hi$"), so
 * no hit sits at the index utl is given: it answers "not linked", and the
 * agent then hands the key over by hash key (aHTK).
 *
 * The agent calls these inside its handling of a throw: none of them
 * throws.
 *
 * hkG is the generation of the global table of hash keys: it moves after
 * every change that can make fHTK do something for a key it did nothing
 * for before (a key's handled state taken back, the table laid out in a
 * new geometry or lost, a table that could not be made). A key fHTK was
 * given while hkG held a value stays handled until hkG moves, so the agent
 * calls fHTK again for a key only once hkG moved since it last did: a call
 * into Java costs more than the rest of the agent's handling of a throw
 * whose report it remembers.
 */
public final class TKM {
    private TKM() {}

    /** Written by GlobalHashKeys only, under its lock, after the change. */
    public static volatile long hkG;

    public static void sEtl(boolean on) {}

    public static boolean utl(int hitIndex, byte[] tinyKey, boolean z) {
        return false;
    }

    /** A hit of the key got its tiny key. */
    public static void aHTK(long key, byte[] tinyKey) {
        mark(key, GlobalHashKeys.HANDLED);
    }

    /** The agent's hit path filtered a hit of the key out. */
    public static void mHWNTK(long key) {
        mark(key, GlobalHashKeys.FILTERED);
    }

    /** A hit of the key was handled without a tiny key. */
    public static void fHTK(long key) {
        mark(key, GlobalHashKeys.HANDLED);
    }

    private static void mark(long key, long state) {
        try {
            GlobalHashKeys.mark(key, state);
        } catch (Throwable t) {
            // Nothing of the table is worth an exception in the agent's native.
        }
    }
}
