package com.dunmere.lorvik.agent.a.x;

import com.dunmere.lorvik.agent.a.h.DH;

/**
 * Entries of context methods, reported by the call the agent puts at the
 * start of each (its context hash, and whether the context is a strong
 * one). The thread's current context is kept in the fields the agent adds
 * to java.lang.Thread: "ctx$" for a strong context, "ctxw$" for a weak one.
 * With per-transaction logs on, each entry of a strong context begins a new
 * transaction of the thread ("crti$", which recent-log capture copies into
 * hits).
 *
 * It runs inside the application's own methods, so it never throws into
 * them. This class is compiled against a view of Thread that names the
 * added fields.
 */
public final class CX {
    private CX() {}

    public static void e(long hash, boolean strong) {
        try {
            Thread thread = Thread.currentThread();
            if (!strong) {
                thread.ctxw$ = hash;
                return;
            }
            thread.ctx$ = hash;
            if (DH.perTransactionLogs) {
                long transaction = thread.crti$;
                thread.crti$ = transaction < 0 ? 0 : transaction + 1;
            }
        } catch (Throwable t) {
            // A JVM without the agent's fields: the context is not kept.
        }
    }
}
