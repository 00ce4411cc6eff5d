package com.dunmere.lorvik.agent.a.m;

/**
 * Test double of the recording-location parser, ahead of rt_sup.jar: searches as the shipped class does
 * (LocationSearch) unless a test set the answer (s), and keeps the input of the last search and the
 * number of searches.
 */
public final class U {
    private static volatile R answer;
    private static volatile I last;
    private static volatile int searches;

    private U() {}

    public static R p(I input) {
        last = input;
        searches++;
        R given = answer;
        return given != null ? given : LocationSearch.find(input);
    }

    /** The answer of the following searches (an index and one key per method); null for none. */
    public static void s(int index, String[] names, String[] descs, int[] keys) {
        if (names == null) {
            answer = null;
            return;
        }
        R.MH[] methods = new R.MH[names.length];
        for (int i = 0; i < names.length; i++) {
            methods[i] = new R.MH(names[i], descs[i], keys[i]);
        }
        answer = new R(index, methods);
    }

    /** The input of the last search, in one line; null before any. */
    public static String l() {
        I input = last;
        return input == null ? null : input.toString();
    }

    /** The number of searches so far. */
    public static int n() {
        return searches;
    }
}
