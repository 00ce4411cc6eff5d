package com.dunmere.lorvik.agent.a.zor.f.v2.m;

/** Stand-in: the object slots of a frame. */
public class FON {
}
