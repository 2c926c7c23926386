package com.vexo.mediaformats.mp4.info;

// Cannot be instantiated.
public abstract class TRAK {
    public long _trackID;
    public CMTD _tkhd;
    public CMTD _mdhd;
}
