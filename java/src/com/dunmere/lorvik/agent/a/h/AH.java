package com.dunmere.lorvik.agent.a.h;

/**
 * Custom events raised by the application: iH(frameworkId, clientId, eventName, message, force,
 * extraContext) records a snapshot of the calling thread and returns "@@@" followed by the
 * snapshot's short link, or null when none was recorded.
 */
public final class AH {
    private AH() {}

    public static native String iH(String a, String b, String c, String d, boolean flag, Object[] args);
}
