package com.dunmere.lorvik.agent.log;

/** Stand-in: the Java side's route into the agent log. */
public final class MirvaneAgentLogger {
    private MirvaneAgentLogger() {}

    public static native void jniLog(int level, String text, boolean flag);

    public static native void jniDiagLog(String text);
}
