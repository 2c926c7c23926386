package com.vexo.mediaformats.mp4;

/** An InternalFrame whose _dts is an int: the frame cache cannot resolve. */
public final class InternalFrame {
    private Track _track;
    private long _flags;
    private long _dataOffset;
    private int _dataLength;
    private int _dts;
    private long _cts;
    private long _clockRate;
    private long _logicalDuration;

    public InternalFrame() {}
}
