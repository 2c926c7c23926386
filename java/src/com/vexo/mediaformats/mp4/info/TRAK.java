package com.vexo.mediaformats.mp4.info;

/** One track of the movie header: its ID and where the timing fields of its headers lie. */
public final class TRAK {
    private long _trackID;
    private CMTD _tkhd;
    private CMTD _mdhd;

    TRAK() {}

    /**
     * Returns the track ID.
     *
     * @return the unsigned ID
     */
    public long trackID() { return _trackID; }

    /**
     * Returns the field positions of the track header.
     *
     * @return the {@code tkhd} fields
     */
    public CMTD tkhd() { return _tkhd; }

    /**
     * Returns the field positions of the media header.
     *
     * @return the {@code mdhd} fields
     */
    public CMTD mdhd() { return _mdhd; }

    @Override
    public String toString() {
        return "TRAK{trackID=" + _trackID + ", tkhd=" + _tkhd + ", mdhd=" + _mdhd + "}";
    }
}
