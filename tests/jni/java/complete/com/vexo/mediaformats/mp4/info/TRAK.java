package com.vexo.mediaformats.mp4.info;

public class TRAK {
    public long _trackID;
    public CMTD _tkhd;
    public CMTD _mdhd;
}
