package com.dunmere.lorvik.agent.a.zor;

/**
 * gSD(Throwable) gives the exception's backtrace: the agent supplies that
 * body when this class loads. The body here answers NOT_REWRITTEN, which
 * marks a class the agent did not rewrite. The overload keeps its own body.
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
