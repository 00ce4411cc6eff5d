package com.dunmere.lorvik.agent;

/** Facts of the JVM's platform that native code asks for. */
public final class PlatformUtil {
    private PlatformUtil() {}

    public static String getWorkingDirectory() {
        return System.getProperty("user.dir");
    }

    public static String getHostName() {
        try {
            return java.net.InetAddress.getLocalHost().getHostName();
        } catch (Throwable t) {
            return null;
        }
    }
}
