package com.vexo.mediaformats.mp4.info;

/**
 * Where the four timing fields of a movie, track or media header lie. The timescale range is empty for a
 * track header, which has none.
 */
public final class CMTD {
    private Bounds _creation;
    private Bounds _modification;
    private Bounds _timescale;
    private Bounds _duration;

    CMTD() {}

    /**
     * Returns the position of the creation time field.
     *
     * @return its range
     */
    public Bounds creation() { return _creation; }

    /**
     * Returns the position of the modification time field.
     *
     * @return its range
     */
    public Bounds modification() { return _modification; }

    /**
     * Returns the position of the timescale field.
     *
     * @return its range, {0, 0} for a track header
     */
    public Bounds timescale() { return _timescale; }

    /**
     * Returns the position of the duration field.
     *
     * @return its range
     */
    public Bounds duration() { return _duration; }

    @Override
    public String toString() {
        return "CMTD{creation=" + _creation + ", modification=" + _modification + ", timescale=" + _timescale
            + ", duration=" + _duration + "}";
    }
}
