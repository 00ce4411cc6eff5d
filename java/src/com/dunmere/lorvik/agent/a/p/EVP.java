package com.dunmere.lorvik.agent.a.p;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/** The process's environment for the agent's per-hit JVM snapshot. */
public final class EVP {
    private EVP() {}

    /**
     * Names and values alternately (name 0, value 0, name 1, ...); null when
     * the environment cannot be read. The agent hides the values of names
     * that look like secrets before anything leaves the process.
     */
    public static String[] evp() {
        try {
            List<String> out = new ArrayList<String>();
            for (Map.Entry<String, String> entry : System.getenv().entrySet()) {
                out.add(entry.getKey());
                out.add(entry.getValue());
            }
            return out.toArray(new String[out.size()]);
        } catch (Throwable t) {
            // A security manager that forbids it.
            return null;
        }
    }
}
