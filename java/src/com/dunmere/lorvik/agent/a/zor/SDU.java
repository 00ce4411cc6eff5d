package com.dunmere.lorvik.agent.a.zor;

/**
 * Stand-in: the agent supplies the body of gSD(Throwable) when this class
 * loads (it returns the exception's backtrace); the body here only shows
 * that the class was not rewritten. The overload keeps its own body.
 */
public final class SDU {
    private SDU() {}

    public static final Object NOT_REWRITTEN = "SDU not rewritten";

    public static Object gSD(Throwable t) {
        return NOT_REWRITTEN;
    }

    public static Object gSD(Object o) {
        return NOT_REWRITTEN;
    }
}
