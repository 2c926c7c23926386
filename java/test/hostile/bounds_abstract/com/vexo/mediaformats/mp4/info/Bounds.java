package com.vexo.mediaformats.mp4.info;

/** An abstract Bounds: its cache resolves, but no instance can be made. */
public abstract class Bounds {
    private long _offset;
    private long _size;

    public long offset() { return _offset; }

    public long size() { return _size; }
}
