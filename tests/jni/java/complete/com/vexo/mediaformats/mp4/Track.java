package com.vexo.mediaformats.mp4;

public class Track {
    public int _id;
    public int _type;
    public byte[] _codecData;
    public long _framesCount;
    public long _maxFrameSize;
    public InternalFrame[] _frames;
}
