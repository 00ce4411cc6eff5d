package com.dunmere.lorvik.agent.a.zor;

/**
 * The capture engine's global table of hash keys (HS.gT): the keys of the
 * hits the agent has handled, as it tells them through TKM, each with what
 * it said of the key. The agent reads the table for its diagnostics (how
 * full it is) and for its log of filtered exceptions (the filtered keys the
 * table holds), in the geometry of the thread memory mode it hands over
 * through the configuration builder (TC.B.sTMM): bucket after bucket, each
 * of a fixed number of pairs (hash key, state), a key's bucket its low
 * bits, a key of 0 a free pair. A key whose bucket is full is not kept, as
 * in the agent's own tables of the same geometry.
 *
 * The agent tells a key on nearly every throw it handles, so a key already
 * held with its state is answered without the lock; only a new key or a
 * new state takes it. A collection's snapshot resets (HS.rHC) take a key's
 * handled state back, and the key leaves the table unless it is filtered.
 *
 * Every change after which a key told before may no longer be held with
 * its state moves TKM.hkG, after the change (a reader that sees the new
 * generation sees the table it belongs to): the agent tells a key again
 * only when the generation moved since it last told it.
 */
final class GlobalHashKeys {
    private GlobalHashKeys() {}

    /** The agent handled a hit of the key: linked its tiny key, or fixed the bare key. */
    static final long HANDLED = 1;
    /** The agent's hit path filtered a hit of the key out. */
    static final long FILTERED = 2;

    // Buckets and pairs per bucket of each thread memory mode, as the agent's.
    private static final int[] BUCKETS = {4096, 8192, 16384, 32768};
    private static final int[] PAIRS = {4, 4, 8, 8};
    /** The setting's default, until the agent hands its mode over. */
    private static final int DEFAULT_MODE = 2;

    private static final Object LOCK = new Object();
    // Written under the lock, read without it by find.
    private static volatile int mode = DEFAULT_MODE;

    /**
     * The agent's thread memory mode; an unknown one is mode 0, as the agent
     * takes it. Keys already held are laid out again in the new geometry.
     */
    static void configure(int newMode) {
        if (newMode < 0 || newMode >= BUCKETS.length) {
            newMode = 0;
        }
        synchronized (LOCK) {
            if (newMode == mode) {
                return;
            }
            mode = newMode;
            long[] old = HS.gT;
            if (old.length != 0) {
                long[] table = allocate();
                if (table == null) {
                    HS.gT = new long[0];
                } else {
                    for (int at = 0; at + 1 < old.length; at += 2) {
                        if (old[at] != 0) {
                            put(table, old[at], old[at + 1]);
                        }
                    }
                    HS.gT = table;
                }
            }
            // A new geometry: a key whose bucket was full may now find a
            // pair, and a table of the old one holds nothing for find.
            moveGeneration();
        }
    }

    /** Adds state to the key's; key 0 (no hit) is not kept. */
    static void mark(long key, long state) {
        if (key == 0 || held(HS.gT, key, state)) {
            return;
        }
        synchronized (LOCK) {
            long[] table = HS.gT;
            if (table.length != longs()) {
                // None yet (the first key of the run).
                table = allocate();
                if (table == null) {
                    // The key is not held: the next time it is told, the
                    // table is tried again.
                    moveGeneration();
                    return;
                }
                HS.gT = table;
            }
            put(table, key, state);
        }
    }

    /** The keys' handled state taken back; a key left without state leaves the table. */
    static void resetHandled(long[] keys) {
        if (keys == null || keys.length == 0) {
            return;
        }
        synchronized (LOCK) {
            long[] table = HS.gT;
            if (table.length == 0) {
                return;
            }
            for (long key : keys) {
                int at = find(table, key);
                if (at < 0) {
                    continue;
                }
                long left = table[at + 1] & ~HANDLED;
                table[at + 1] = left;
                if (left == 0) {
                    table[at] = 0;
                }
            }
            moveGeneration();
        }
    }

    /** Under the lock, after the change. */
    private static void moveGeneration() {
        TKM.hkG = TKM.hkG + 1;
    }

    /** The table's length in the current geometry. */
    private static int longs() {
        return 2 * BUCKETS[mode] * PAIRS[mode];
    }

    private static long[] allocate() {
        try {
            return new long[longs()];
        } catch (OutOfMemoryError e) {
            // The application needs the memory more than the table does.
            return null;
        }
    }

    private static boolean held(long[] table, long key, long state) {
        int at = find(table, key);
        return at >= 0 && (table[at + 1] & state) == state;
    }

    /** The index of the key's pair, or -1; a table of another geometry holds nothing. */
    private static int find(long[] table, long key) {
        // Read once: a new mode may come meanwhile, and the table's length
        // tells whether it and this geometry belong together.
        int m = mode;
        int pairs = PAIRS[m];
        int buckets = BUCKETS[m];
        if (table.length != 2 * pairs * buckets) {
            return -1;
        }
        int first = (int) (key & (buckets - 1)) * 2 * pairs;
        // A reset may have freed a pair before the key's: every pair is looked at.
        for (int at = first; at < first + 2 * pairs; at += 2) {
            if (table[at] == key) {
                return at;
            }
        }
        return -1;
    }

    private static void put(long[] table, long key, long state) {
        int at = find(table, key);
        if (at >= 0) {
            table[at + 1] |= state;
            return;
        }
        int pairs = PAIRS[mode];
        int first = (int) (key & (BUCKETS[mode] - 1)) * 2 * pairs;
        for (at = first; at < first + 2 * pairs; at += 2) {
            if (table[at] == 0) {
                // The state first: a reader that finds the key finds its state.
                table[at + 1] = state;
                table[at] = key;
                return;
            }
        }
    }
}
