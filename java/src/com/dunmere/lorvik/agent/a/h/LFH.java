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
 * (utl), asks for a site's snapshot to be taken again (rS) and says how far
 * apart a site's native log-event hits must come: nothing on this side adds
 * links to log messages, takes snapshots or makes log-event hits of its own
 * yet, so none of these is kept.
 */
public final class LFH {
    private LFH() {}

    static final String FRAMEWORK = "mirvane-internal";
    static final String CLIENT = "mirvane-internal-log-face";
    static final String METRIC = "logFaceHits";
    static final String CONTEXT_PREFIX = "com/dunmere/lorvik/agent/a/h/LFH;";
    private static final int COUNT = 3;

    private static volatile int limit;
    private static volatile long client = -1;
    private static volatile int metric = -1;
    /** Declarations tried: once at set-up, once more at the first count, then never. */
    private static int attempts;
    private static final Object LOCK = new Object();
    /** Site id to its context index in the metric. */
    private static final ConcurrentHashMap<Integer, Integer> CONTEXTS = new ConcurrentHashMap<Integer, Integer>();

    /**
     * Sets up log sites: ids run from 1 to maxId (a site's native log-event
     * hits are to come at least minTimeBetweenNative milliseconds apart).
     * Answers the number of ids available.
     */
    public static int i(int maxId, int minTimeBetweenNative) {
        limit = maxId;
        if (maxId > 0) {
            ensureMetric();
        }
        return maxId;
    }

    /** The short-link bytes of site id. */
    public static void utl(int id, byte[] link) {}

    /** Site id is to take a new snapshot. */
    public static void rS(int id) {}

    /**
     * Counts one logging call at site id. The agent puts this call in front
     * of the site's call in application code: it never throws there.
     */
    public static void c(int id) {
        try {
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
        } catch (Throwable t) {
            // The call is not counted; the application's call goes on.
        }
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
