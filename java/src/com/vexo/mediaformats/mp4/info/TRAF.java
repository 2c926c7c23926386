package com.vexo.mediaformats.mp4.info;

/** One track fragment: where its base decode time lies and how long its samples last in total. */
public final class TRAF {
    private long _trackID;
    private Bounds _tfdt_baseMediaDecodeTime;
    private long _duration;

    TRAF() {}

    /**
     * Returns the track ID of the fragment.
     *
     * @return the unsigned ID
     */
    public long trackID() { return _trackID; }

    /**
     * Returns the position of the base media decode time field (4 or 8 bytes).
     *
     * @return its range
     */
    public Bounds tfdtBaseMediaDecodeTime() { return _tfdt_baseMediaDecodeTime; }

    /**
     * Returns the sum of the sample durations of the fragment.
     *
     * @return the duration in the track's timescale units
     */
    public long duration() { return _duration; }

    @Override
    public String toString() {
        return "TRAF{trackID=" + _trackID + ", tfdt=" + _tfdt_baseMediaDecodeTime + ", duration=" + _duration
            + "}";
    }
}
