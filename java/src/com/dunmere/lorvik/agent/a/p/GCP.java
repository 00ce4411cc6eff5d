package com.dunmere.lorvik.agent.a.p;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;

/**
 * The JVM's garbage collectors for the agent's metrics, as one text: an
 * entry per collector, separated by "@", each of four fields separated by
 * "|": name, collection count, accumulated collection time in milliseconds,
 * and the names of the memory pools it manages, separated by ",".
 */
public final class GCP {
    private GCP() {}

    /** The collector text; null when the JVM's management beans cannot be had. */
    public static String gcp() {
        try {
            StringBuilder text = new StringBuilder();
            for (GarbageCollectorMXBean collector : ManagementFactory.getGarbageCollectorMXBeans()) {
                if (text.length() > 0) {
                    text.append('@');
                }
                text.append(field(collector.getName())).append('|')
                        .append(collector.getCollectionCount()).append('|')
                        .append(collector.getCollectionTime()).append('|');
                String[] pools = collector.getMemoryPoolNames();
                for (int i = 0; pools != null && i < pools.length; i++) {
                    if (i > 0) {
                        text.append(',');
                    }
                    text.append(field(pools[i]));
                }
            }
            return text.toString();
        } catch (Throwable t) {
            return null;
        }
    }

    /**
     * A name as one field of these texts: the separators they use would
     * split it, so they become blanks (no JVM here names a pool or a
     * collector with one).
     */
    static String field(String name) {
        if (name == null) {
            return "";
        }
        return name.replace('@', ' ').replace('|', ' ').replace(',', ' ');
    }
}
