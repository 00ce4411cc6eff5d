package com.dunmere.lorvik.agent.a.h;

/** Error responses: called by the code inserted into the servlet containers' sendError. */
public final class RH {
    private RH() {}

    /** One error status sent to the client, with its message (null when none). */
    public static native void h(int status, String message);
}
