package com.dunmere.lorvik.agent.a.m;

import java.util.ArrayList;
import java.util.List;

/**
 * Test double of the recording-location parser's input, ahead of rt_sup.jar: the fields the search
 * (LocationSearch) reads, as the shipped class keeps them, and everything the agent gave, next anchor
 * included, in one line (toString) for the tests to read.
 */
public final class I {
    private final String given;
    final String name;
    final String desc;
    final byte[] code;
    /** The target is this many target-like instructions after the previous anchor (or the method's start). */
    final int targetOccurrences;
    final int targetOpcode;
    final int targetSize;
    /** The previous anchor is this many anchor-like instructions from the method's start; 0: none. */
    final int previousOccurrences;
    final int previousOpcode;
    final int previousSize;
    final List<Long> targetNumbers = new ArrayList<Long>();
    final List<String> targetTexts = new ArrayList<String>();
    final List<Long> previousNumbers = new ArrayList<Long>();
    final List<String> previousTexts = new ArrayList<String>();
    private final List<Long> nextNumbers = new ArrayList<Long>();
    private final List<String> nextTexts = new ArrayList<String>();

    public I(Class<?> c, String name, String desc, int i1, int i2, int i3, int i4, int i5, int i6, int i7,
            boolean z1, int i8, int i9, boolean z2, byte[] code) {
        this.name = name;
        this.desc = desc;
        this.code = code;
        targetOccurrences = i1;
        targetOpcode = i2;
        targetSize = i3;
        previousOccurrences = i4;
        previousOpcode = i5;
        previousSize = i6;
        given = (c == null ? "null" : c.getName()) + " " + name + desc + " target " + i1 + " " + i2 + " " + i3
                + " previous " + i4 + " " + i5 + " " + i6 + " next " + i7 + " " + z1 + " " + i8 + " " + i9
                + " first " + z2 + " bytes " + (code == null ? -1 : code.length);
    }

    public void a(String s) {
        targetTexts.add(s);
    }

    public void b(String s) {
        previousTexts.add(s);
    }

    public void c(String s) {
        nextTexts.add(s);
    }

    public void d(long v) {
        targetNumbers.add(v);
    }

    public void e(long v) {
        previousNumbers.add(v);
    }

    public void f(long v) {
        nextNumbers.add(v);
    }

    /** Everything given, in one line. */
    @Override
    public String toString() {
        return given + " | " + targetNumbers + targetTexts + " | " + previousNumbers + previousTexts + " | "
                + nextNumbers + nextTexts;
    }
}
