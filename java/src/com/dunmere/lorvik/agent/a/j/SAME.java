package com.dunmere.lorvik.agent.a.j;

import java.util.HashMap;
import java.util.Map;

/**
 * Stand-in: source-attach manifest values. Answers an empty array, or what a
 * test gave for the location through {@link #t}.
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

    /** Tests: the answer for a location; null takes it back. */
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
