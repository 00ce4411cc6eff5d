package com.dunmere.lorvik.agent.a.j;

/**
 * Source-attach values of a code location (connector id, ref, branch,
 * commit, sources root), which the agent adds to the hits of classes from
 * that location. No location carries any yet: the answer is an empty array,
 * which the agent reads as no source reference.
 */
public final class SAME {
    private SAME() {}

    public static String[] eSR(String s) {
        return new String[0];
    }
}
