package com.dunmere.lorvik.agent.a.zor.f.v2.m;

/** The object slots of a frame (F.n). */
public class FON {
}
