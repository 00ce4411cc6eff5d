package com.dunmere.lorvik.agent.a.x;

/** Stand-in: input of context-method instrumentation; records what native code adds. */
public final class CMI {
    /** Every aci call of every instance, oldest first: "name+desc|hash|strong". */
    public static final java.util.List<String> calls =
            java.util.Collections.synchronizedList(new java.util.ArrayList<String>());

    public CMI() {}

    public void aci(String s, long l, boolean z) {
        calls.add(s + "|" + l + "|" + z);
    }
}
