package com.dunmere.lorvik.agent.a.h;

import java.util.concurrent.ConcurrentHashMap;

/**
 * Test double of the log sites' Java side, ahead of rt_sup.jar: keeps what
 * the agent hands over (the number of ids, the spacing of native hits, each
 * site's short-link bytes and the snapshot resets asked) for the tests to
 * read. It counts no calls (c).
 */
public final class LFH {
    private LFH() {}

    private static volatile int limit;
    private static volatile int minTimeBetweenNative;
    private static final ConcurrentHashMap<Integer, byte[]> LINKS = new ConcurrentHashMap<Integer, byte[]>();
    private static final ConcurrentHashMap<Integer, Integer> RESETS = new ConcurrentHashMap<Integer, Integer>();

    public static int i(int maxId, int minTimeBetweenNative) {
        limit = maxId;
        LFH.minTimeBetweenNative = minTimeBetweenNative;
        return maxId;
    }

    public static void utl(int id, byte[] link) {
        if (id > 0 && id <= limit && link != null) LINKS.put(id, link.clone());
    }

    public static void rS(int id) {
        if (id > 0 && id <= limit) RESETS.merge(id, 1, Integer::sum);
    }

    public static void c(int id) {}

    /** The short-link bytes last given for site id, or null. */
    public static byte[] link(int id) {
        byte[] link = LINKS.get(id);
        return link == null ? null : link.clone();
    }

    /** The snapshot resets asked for site id. */
    public static int resets(int id) {
        Integer count = RESETS.get(id);
        return count == null ? 0 : count;
    }

    public static int limit() {
        return limit;
    }

    public static int minTimeBetweenNative() {
        return minTimeBetweenNative;
    }
}
