package com.vexo.mediaformats.mp4;

/** A Track without _framesCount: the track cache cannot resolve. */
public final class Track {
    private int _id;
    private int _type;
    private byte[] _codecData;
    private long _maxFrameSize;
    private InternalFrame[] _frames;

    public Track() {}

    public int id() { return _id; }
}
