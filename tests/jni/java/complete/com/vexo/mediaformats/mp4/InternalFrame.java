package com.vexo.mediaformats.mp4;

public class InternalFrame {
    public Track _track;
    public long _flags;
    public long _dataOffset;
    public int _dataLength;
    public long _dts;
    public long _cts;
    public long _clockRate;
    public long _logicalDuration;
    public int _sampleDescriptionIndex;
}
