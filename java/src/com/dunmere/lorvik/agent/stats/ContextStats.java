package com.dunmere.lorvik.agent.stats;

/**
 * The class that the class-load pipeline looks up through a class
 * loader to learn whether classes of that loader can reach the agent's
 * classes (and so may be instrumented).
 */
public final class ContextStats {
    private ContextStats() {}
}
