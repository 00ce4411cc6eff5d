package com.dunmere.lorvik.agent.a.j;

import java.util.HashMap;
import java.util.Map;

/**
 * Test double of the source-attach values, ahead of rt_sup.jar: answers an
 * empty array (which the agent reads as no reference), or what a test gave for the
 * location through {@link #t}.
 */
public final class SAME {
    private static final Map<String, String[]> ANSWERS = new HashMap<>();

    private SAME() {}

    public static String[] eSR(String s) {
        synchronized (ANSWERS) {
            String[] answer = ANSWERS.get(s);
            return answer != null ? answer.clone() : new String[0];
        }
    }

    /** The answer for a location; null takes it back. */
    public static void t(String location, String[] answer) {
        synchronized (ANSWERS) {
            if (answer == null) {
                ANSWERS.remove(location);
            } else {
                ANSWERS.put(location, answer.clone());
            }
        }
    }
}
