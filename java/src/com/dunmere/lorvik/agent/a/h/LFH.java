package com.dunmere.lorvik.agent.a.h;

import java.util.concurrent.ConcurrentHashMap;

/**
 * Log sites: the places in application code whose logging calls produced a
 * log-event hit, numbered 1, 2, ... by the agent.
 *
 * Each site's log calls are counted in the internal metric "logFaceHits" of
 * the client ("mirvane-internal", "mirvane-internal-log-face"), one context
 * per site named "com/dunmere/lorvik/agent/a/h/LFH;" and the site's id; the
 * agent turns those counts into per-request-key hit totals at every
 * statistics report. The agent also hands over each site's short-link bytes
 * and asks for a site's snapshot to be taken again.
 */
public final class LFH {
    private LFH() {}

    static final String FRAMEWORK = "mirvane-internal";
    static final String CLIENT = "mirvane-internal-log-face";
    static final String METRIC = "logFaceHits";
    static final String CONTEXT_PREFIX = "com/dunmere/lorvik/agent/a/h/LFH;";
    private static final int COUNT = 3;

    private static volatile int limit;
    private static volatile int minTimeBetweenNative;
    private static volatile long client = -1;
    private static volatile int metric = -1;
    /** Declarations tried: once at set-up, once more at the first count, then never. */
    private static int attempts;
    private static final Object LOCK = new Object();
    /** Site id to its context index in the metric. */
    private static final ConcurrentHashMap<Integer, Integer> CONTEXTS = new ConcurrentHashMap<Integer, Integer>();
    /** Site id to its short-link bytes. */
    private static final ConcurrentHashMap<Integer, byte[]> LINKS = new ConcurrentHashMap<Integer, byte[]>();
    /** Site id to the number of snapshot resets asked since it last took a snapshot. */
    private static final ConcurrentHashMap<Integer, Integer> RESETS = new ConcurrentHashMap<Integer, Integer>();

    /**
     * Sets up log sites: ids run from 1 to maxId, and a site's native
     * log-event hits come at least minTimeBetweenNative milliseconds apart.
     * Answers the number of ids available.
     */
    public static int i(int maxId, int minTimeBetweenNative) {
        limit = maxId;
        LFH.minTimeBetweenNative = minTimeBetweenNative;
        if (maxId > 0) {
            ensureMetric();
        }
        return maxId;
    }

    /** The short-link bytes of site id. */
    public static void utl(int id, byte[] link) {
        if (!inRange(id) || link == null) {
            return;
        }
        LINKS.put(id, link.clone());
    }

    /** Site id is to take a new snapshot. */
    public static void rS(int id) {
        if (!inRange(id)) {
            return;
        }
        RESETS.merge(id, 1, Integer::sum);
    }

    /** Counts one logging call at site id. */
    public static void c(int id) {
        if (!inRange(id) || !ensureMetric()) {
            return;
        }
        Integer context = CONTEXTS.get(id);
        if (context == null) {
            int made = MH.context(client, CONTEXT_PREFIX + id, limit);
            if (made < 0) {
                return;
            }
            CONTEXTS.putIfAbsent(id, made);
            context = made;
        }
        MH.add(metric, context, 1);
    }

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

    private static boolean inRange(int id) {
        return id > 0 && id <= limit;
    }

    /** The site counter: one Count slot per site, no header. */
    private static boolean ensureMetric() {
        if (metric >= 0) {
            return true;
        }
        synchronized (LOCK) {
            if (metric >= 0) {
                return true;
            }
            if (attempts >= 2) {
                return false;
            }
            attempts++;
            long c = MH.client(FRAMEWORK, CLIENT, true);
            if (c == -1) {
                return false;
            }
            int m = MH.metric(c, METRIC, null, null, null, null, null, COUNT, 0, limit, 1, 0);
            if (m < 0) {
                return false;
            }
            client = c;
            metric = m;
            return true;
        }
    }
}
