package com.dunmere.lorvik.agent.a.p;

import java.util.ArrayList;
import java.util.List;
import java.util.Properties;

/** The JVM's system properties for the agent's per-hit JVM snapshot. */
public final class SPP {
    private SPP() {}

    /**
     * Names and values alternately (name 0, value 0, name 1, ...) of the
     * properties whose names and values are strings; null when they cannot
     * be read. The agent hides the values of names that look like secrets
     * before anything leaves the process.
     */
    public static String[] spp() {
        try {
            Properties properties = System.getProperties();
            List<String> out = new ArrayList<String>();
            for (String name : properties.stringPropertyNames()) {
                // Removed since the names were taken: its value reads as null.
                out.add(name);
                out.add(properties.getProperty(name));
            }
            return out.toArray(new String[out.size()]);
        } catch (Throwable t) {
            return null;
        }
    }
}
