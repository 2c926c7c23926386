package com.vexo.mediaformats.mp4.info;

public class TRAF {
    public long _trackID;
    public Bounds _tfdt_baseMediaDecodeTime;
    public long _duration;
}
