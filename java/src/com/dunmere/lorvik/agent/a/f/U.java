package com.dunmere.lorvik.agent.a.f;

/** Stand-in: exception-handler locations. */
public final class U {
    private U() {}

    public static int[] p(byte[] code, String name, String desc, boolean flag) {
        return new int[] {code != null ? code.length : -1, name.length(), desc.length(), flag ? 1 : 0};
    }
}
