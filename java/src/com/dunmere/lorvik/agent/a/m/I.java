package com.dunmere.lorvik.agent.a.m;

import java.util.ArrayList;
import java.util.List;

/**
 * Input of the recording-location parser: the method, the class's stored bytes, and the instruction to
 * find there described by content (see LocationSearch). The next anchor, which the agent describes too,
 * takes no part in the search and is not kept.
 */
public final class I {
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
    }

    public void a(String s) {
        targetTexts.add(s);
    }

    public void b(String s) {
        previousTexts.add(s);
    }

    public void c(String s) {}

    public void d(long v) {
        targetNumbers.add(v);
    }

    public void e(long v) {
        previousNumbers.add(v);
    }

    public void f(long v) {}
}
