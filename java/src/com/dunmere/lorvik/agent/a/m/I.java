package com.dunmere.lorvik.agent.a.m;

/** Stand-in: input of the recording-location parser. */
public final class I {
    public I(Class<?> c, String name, String desc, int i1, int i2, int i3, int i4, int i5, int i6, int i7,
            boolean z1, int i8, int i9, boolean z2, byte[] code) {}

    public void a(String s) {}

    public void b(String s) {}

    public void c(String s) {}

    public void d(long v) {}

    public void e(long v) {}

    public void f(long v) {}
}
