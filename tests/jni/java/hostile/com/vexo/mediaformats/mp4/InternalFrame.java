package com.vexo.mediaformats.mp4;

// _dts has the wrong type.
public class InternalFrame {
    public Track _track;
    public long _flags;
    public long _dataOffset;
    public int _dataLength;
    public int _dts;
    public long _cts;
    public long _clockRate;
    public long _logicalDuration;
    public int _sampleDescriptionIndex;
}
