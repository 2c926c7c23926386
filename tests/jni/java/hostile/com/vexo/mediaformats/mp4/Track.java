package com.vexo.mediaformats.mp4;

// Lacks _framesCount.
public class Track {
    public int _id;
    public int _type;
    public byte[] _codecData;
    public long _maxFrameSize;
    public InternalFrame[] _frames;
}
