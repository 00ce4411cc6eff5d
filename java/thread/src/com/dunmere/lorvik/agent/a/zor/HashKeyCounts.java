package com.dunmere.lorvik.agent.a.zor;

/**
 * The capture engine's hit counts per hash key on the Java side.
 *
 * A hit's hash key stands for its exception class and the stack the JVM
 * recorded when the throwable was raised (its backtrace: methods, bytecode
 * indexes and classes, frame by frame), so each place an exception comes
 * from has a key of its own. Before the throw hook reaches the agent's
 * native, the key goes into the thread's "hk$", where the agent reads it
 * and maps it to the hit's request key; it is 0 again once the native
 * returns.
 *
 * Each thread counts its own hits in "hCT$": 512 pairs (hash key, count),
 * a key of 0 marking a free pair; "sHS$", of the same shape, takes the keys
 * that find no room there, and a hit that finds none in either is dropped.
 * A key's room is one of the PROBE pairs from its own start in each table
 * (another start in the second table), so a hit costs at most 2 * PROBE
 * pairs looked at, however full the tables are. Pairs are only ever emptied
 * all together, so a key held is always within its PROBE pairs, before the
 * first free one.
 * The agent collects the counts of the live threads through HS.rHC, which
 * reads and empties each table under the table's monitor, the same monitor
 * a hit takes to count: a count is never lost between the read and the
 * emptying, nor read twice. An ending thread's tables are taken by the agent
 * itself; it raises "hCT$gWI$" first, and a collection passes over such a
 * thread (HS.gAR makes the raise visible before the agent's first read).
 *
 * Field and array access and the natives of Object, Thread and System
 * only, as in NCC: the throw hooks run this, and nothing it calls may be
 * rewritten with hooks of its own.
 */
public final class HashKeyCounts {
    private HashKeyCounts() {}

    /** Longs of one table: 512 pairs. */
    public static final int TABLE_LONGS = 1024;

    /** Pairs a key may take from its start in one table. */
    static final int PROBE = 32;

    // A backtrace is a chain of chunks of a few dozen frames each; deeper
    // stacks than this many chunks share the key of their top frames.
    private static final int MAX_CHUNKS = 64;

    /** Counts a hit of t on the current thread and leaves its hash key in "hk$". */
    public static void hit(Throwable t) {
        count(hashKey(t));
    }

    /** Counts a hit under key on the current thread and leaves the key in "hk$". */
    public static void count(long key) {
        Thread thread = Thread.currentThread();
        thread.hk$ = key;
        long[] table = thread.hCT$;
        if (table == null) {
            table = new long[TABLE_LONGS];
            thread.hCT$ = table;
        }
        if (add(table, key, key)) return;
        long[] spill = thread.sHS$;
        if (spill == null) {
            spill = new long[TABLE_LONGS];
            thread.sHS$ = spill;
        }
        // Keys that crowd one start of the first table spread out here.
        add(spill, key, key >>> 32);
    }

    /** The current thread handles no hit any more: its "hk$" back to 0. */
    public static void leave() {
        Thread.currentThread().hk$ = 0;
    }

    /** The hash key of a hit of t; never 0. */
    public static long hashKey(Throwable t) {
        long h = mix(0x2545F4914F6CDD1DL, System.identityHashCode(t.getClass()));
        Object chunk = t.backtrace;
        for (int n = 0; chunk instanceof Object[] && n < MAX_CHUNKS; n++) {
            Object[] parts = (Object[]) chunk;
            chunk = null;
            for (int i = 0; i < parts.length; i++) {
                Object part = parts[i];
                if (part instanceof int[]) {
                    for (int v : (int[]) part) h = mix(h, v);
                } else if (part instanceof short[]) {
                    for (short v : (short[]) part) h = mix(h, v);
                } else if (part instanceof long[]) {
                    for (long v : (long[]) part) h = mix(h, v);
                } else if (part instanceof Object[]) {
                    // The next chunk starts with its frames' methods (a
                    // short[]); the other object arrays hold the frames'
                    // classes (and names). The link is not the chunk's last
                    // element: mixing its arrays' identities in would give
                    // every throw of a deep stack a key of its own.
                    Object[] objects = (Object[]) part;
                    if (objects.length > 0 && objects[0] instanceof short[]) {
                        chunk = part;
                    } else {
                        for (Object o : objects) h = mix(h, o == null ? 0 : System.identityHashCode(o));
                    }
                }
            }
        }
        return h == 0 ? 1 : h;
    }

    private static long mix(long h, long v) {
        long x = (h ^ v) * 0x9E3779B97F4A7C15L;
        return x ^ (x >>> 31);
    }

    /**
     * Adds one under key, looking at no more than PROBE pairs from the pair
     * spread picks; false when none of them holds the key or is free.
     */
    static boolean add(long[] table, long key, long spread) {
        synchronized (table) {
            int pairs = table.length / 2;
            int at = 2 * (int) ((spread & Long.MAX_VALUE) % pairs);
            for (int n = Math.min(PROBE, pairs); n > 0; n--) {
                if (table[at] == key) {
                    table[at + 1]++;
                    return true;
                }
                if (table[at] == 0) {
                    table[at] = key;
                    table[at + 1] = 1;
                    return true;
                }
                at += 2;
                if (at >= 2 * pairs) at = 0;
            }
            return false;
        }
    }

    /**
     * The counts of the given threads since the last collection, emptied:
     * [N, key, count, key, count, ...], one pair per key.
     */
    public static long[] collect(Thread[] threads) {
        Totals totals = new Totals();
        if (threads != null) {
            for (Thread thread : threads) {
                if (thread == null) continue;
                drain(thread, thread.hCT$, totals);
                drain(thread, thread.sHS$, totals);
            }
        }
        return totals.reply();
    }

    private static void drain(Thread thread, long[] table, Totals totals) {
        if (table == null) return;
        synchronized (table) {
            // Taken by the agent at the thread's end: counted there.
            if (thread.hCT$gWI$ != 0) return;
            for (int at = 0; at + 1 < table.length; at += 2) {
                if (table[at] != 0) totals.add(table[at], table[at + 1]);
                table[at] = 0;
                table[at + 1] = 0;
            }
        }
    }

    /** Sums per key, open addressing, growing by doubling. */
    private static final class Totals {
        private long[] pairs = new long[64];
        private int used;

        void add(long key, long count) {
            if (2 * (used + 1) > pairs.length / 2) grow();
            int slots = pairs.length / 2;
            for (int at = 2 * (int) ((key & Long.MAX_VALUE) % slots);; at = (at + 2) % pairs.length) {
                if (pairs[at] == key) {
                    pairs[at + 1] += count;
                    return;
                }
                if (pairs[at] == 0) {
                    pairs[at] = key;
                    pairs[at + 1] = count;
                    used++;
                    return;
                }
            }
        }

        private void grow() {
            long[] old = pairs;
            pairs = new long[2 * old.length];
            used = 0;
            for (int at = 0; at < old.length; at += 2) {
                if (old[at] != 0) add(old[at], old[at + 1]);
            }
        }

        long[] reply() {
            long[] out = new long[1 + 2 * used];
            out[0] = used;
            int next = 1;
            for (int at = 0; at < pairs.length; at += 2) {
                if (pairs[at] == 0) continue;
                out[next++] = pairs[at];
                out[next++] = pairs[at + 1];
            }
            return out;
        }
    }
}
