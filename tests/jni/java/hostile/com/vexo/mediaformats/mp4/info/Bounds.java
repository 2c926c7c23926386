package com.vexo.mediaformats.mp4.info;

// Cannot be instantiated.
public abstract class Bounds {
    public long _offset;
    public long _size;
}
