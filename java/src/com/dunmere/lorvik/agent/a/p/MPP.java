package com.dunmere.lorvik.agent.a.p;

import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryType;
import java.lang.management.MemoryUsage;

/**
 * The JVM's memory pools for the agent's memory statistics, as one text: an
 * entry per pool, separated by "@", each of six fields separated by "|":
 * name, initial, used, committed and maximum size in bytes (-1 when
 * undefined), and "HEAP" or "NON_HEAP".
 */
public final class MPP {
    private MPP() {}

    /** The pool text; null when the JVM's management beans cannot be had. */
    public static String mpc() {
        try {
            StringBuilder text = new StringBuilder();
            for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
                // A pool the JVM no longer uses answers null.
                MemoryUsage usage = pool.getUsage();
                if (usage == null) {
                    continue;
                }
                if (text.length() > 0) {
                    text.append('@');
                }
                text.append(GCP.field(pool.getName())).append('|')
                        .append(usage.getInit()).append('|')
                        .append(usage.getUsed()).append('|')
                        .append(usage.getCommitted()).append('|')
                        .append(usage.getMax()).append('|')
                        .append(pool.getType() == MemoryType.HEAP ? "HEAP" : "NON_HEAP");
            }
            return text.toString();
        } catch (Throwable t) {
            // java.management left out of the boot layer, or a bean failing:
            // the agent goes on without pools.
            return null;
        }
    }
}
