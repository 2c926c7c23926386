package com.vexo.mediaformats.mp4.info;

/** A TRAF without _duration: the info classes cannot resolve. */
public final class TRAF {
    private long _trackID;
    private Bounds _tfdt_baseMediaDecodeTime;

    public long trackID() { return _trackID; }
}
