package com.vexo.mediaformats.mp4.info;

public class CMTD {
    public Bounds _creation;
    public Bounds _modification;
    public Bounds _timescale;
    public Bounds _duration;
}
