package com.vexo.mediaformats.mp4.info;

public class Bounds {
    public long _offset;
    public long _size;
}
