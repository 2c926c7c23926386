package com.vexo.mediaformats.mp4.info;

import java.util.Objects;

/** One track of the movie header: its ID and where the timing fields of its headers lie. */
public final class TRAK {
    private long _trackID;
    private CMTD _tkhd;
    private CMTD _mdhd;

    // Made by the library without a constructor.
    private TRAK() {}

    /**
     * Returns the track ID.
     *
     * @return the unsigned ID
     */
    public long trackID() { return _trackID; }

    /**
     * Returns the track ID as {@code Track.id()} gives it.
     *
     * @return the ID as an int; IDs from 2^31 up read as negative
     */
    public int id() { return (int) _trackID; }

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
    public boolean equals(Object other) {
        if (!(other instanceof TRAK)) {
            return false;
        }
        TRAK t = (TRAK) other;
        return _trackID == t._trackID && Objects.equals(_tkhd, t._tkhd) && Objects.equals(_mdhd, t._mdhd);
    }

    @Override
    public int hashCode() {
        return Objects.hash(_trackID, _tkhd, _mdhd);
    }

    @Override
    public String toString() {
        return "TRAK{trackID=" + _trackID + ", tkhd=" + _tkhd + ", mdhd=" + _mdhd + "}";
    }
}
