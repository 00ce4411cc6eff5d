package com.dunmere.lorvik.agent.a.zor.tku;

/**
 * Tiny-key data: the agent hands over the short-link URL prefix (uSUP).
 * Nothing on this side builds short links yet, so it is not kept.
 */
public final class TKD {
    private TKD() {}

    public static void uSUP(String s) {}
}
