package com.dunmere.lorvik.agent.a.zor;

/**
 * One log event's text as the agent reads and writes it: the agent reads the
 * field message and writes the text with the event's short link back into
 * it. Used where the framework keeps its text where the agent cannot read it
 * as a plain string (a formatted message computed on demand, or a field of
 * another type).
 */
public final class XME {
    public String message;

    XME(String message) {
        this.message = message;
    }
}
