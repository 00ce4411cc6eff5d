package com.dunmere.lorvik.agent.a.zor.f.v2;

import com.dunmere.lorvik.agent.a.zor.f.v2.m.FON;

/** The frame that inserted code keeps for each instrumented method call, with the agent's natives for frames. */
public class F {
    public FON n;
    public int fI;
    public L h;

    /** Frame ids: -1 when the agent cannot give one. */
    public static native int gFI(int loaderId, String methodKey);

    public static native void fFL2(boolean hitStatistics, long value);

    public static native void rLT(Object a, Object b, Object c, Object d, int e);

    public static native void sCHIC();

    public static void rF(Object a, Object b) {
    }

    public Object r(Object a) {
        return a;
    }

    public static void fTC() {
    }
}
