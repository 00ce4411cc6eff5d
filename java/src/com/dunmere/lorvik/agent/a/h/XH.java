package com.dunmere.lorvik.agent.a.h;

/** The log-event capture's natives. */
public final class XH {
    private XH() {}

    /**
     * A log event's hit: the event (its message is read from it, and the new
     * message written into it when it can take one), the level (0 trace to 5
     * fatal) and the throwable. The new message when it could not be written
     * into the event, else null.
     */
    public static native String h(Object event, int level, Object throwable);

    /** Sets target's field (name, signature) to value, whatever its access. */
    public static native void cpf(String value, Object target, String fieldName, String fieldSignature);

    /** The class bytes with the log-event hook in the framework's dispatch method; null when none applies. */
    public static native byte[] i(byte[] bytes, int loaderIndex, String className);
}
