package com.dunmere.lorvik.agent.a.zor.f.v2;

/** The frame list a frame belongs to (F.h). */
public class L {
}
