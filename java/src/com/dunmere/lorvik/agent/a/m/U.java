package com.dunmere.lorvik.agent.a.m;

/**
 * The recording-location parser. It finds the described instruction in the method's code in the stored
 * class bytes (LocationSearch) and answers its instruction index (-1 when it is not there), with the key
 * of every method of the stored class (its instruction count in the high 16 bits, its code length in the
 * low 16 bits); null when the stored bytes are missing or cannot be read.
 */
public final class U {
    private U() {}

    public static R p(I input) {
        return LocationSearch.find(input);
    }
}
