package com.vexo.mediaformats.mp4.info;

import java.util.Collections;
import java.util.Map;
import java.util.TreeMap;

/** The movie header: where its timing fields lie and its tracks by track ID. */
public final class MOOV {
    private CMTD _mvhd;
    private TreeMap<Long, TRAK> _tracks;

    MOOV() {}

    /**
     * Returns the field positions of the movie header.
     *
     * @return the {@code mvhd} fields
     */
    public CMTD mvhd() { return _mvhd; }

    /**
     * Returns the tracks in ascending track ID; a track whose record could not be built maps to null.
     *
     * @return an unmodifiable view of track ID to track
     */
    public Map<Long, TRAK> tracks() {
        return _tracks == null ? Map.of() : Collections.unmodifiableMap(_tracks);
    }

    @Override
    public String toString() {
        return "MOOV{mvhd=" + _mvhd + ", tracks=" + _tracks + "}";
    }
}
