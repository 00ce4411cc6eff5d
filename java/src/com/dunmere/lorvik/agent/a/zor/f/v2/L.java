package com.dunmere.lorvik.agent.a.zor.f.v2;

/** Stand-in: the frame list a frame belongs to. */
public class L {
}
