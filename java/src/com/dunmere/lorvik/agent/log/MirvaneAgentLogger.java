package com.dunmere.lorvik.agent.log;

/**
 * The Java side's route into the agent's logs: jniLog writes a line of the
 * given level to the agent log, jniDiagLog one to the verbose diagnostics.
 */
public final class MirvaneAgentLogger {
    private MirvaneAgentLogger() {}

    public static native void jniLog(int level, String text, boolean flag);

    public static native void jniDiagLog(String text);
}
