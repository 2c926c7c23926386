package com.vexo.mediaformats.mp4.info;

import java.util.Map;
import java.util.Objects;
import java.util.Optional;
import java.util.TreeMap;

/**
 * The movie header: where its timing fields lie and its tracks by track ID.
 *
 * <p>The map is keyed by {@code Long} as the library builds it; {@link #track(int)} and {@link #trackIds()}
 * use the {@code int} IDs that {@code Track.id()} gives.
 */
public final class MOOV {
    private CMTD _mvhd;
    private TreeMap<Long, TRAK> _tracks;

    // Made by the library without a constructor.
    private MOOV() {}

    /**
     * Returns the field positions of the movie header.
     *
     * @return the {@code mvhd} fields
     */
    public CMTD mvhd() { return _mvhd; }

    /**
     * Returns the tracks in ascending track ID; a track whose record could not be built maps to null.
     *
     * @return an unmodifiable view of track ID (unsigned, as a {@code Long}) to track; {@code get} and {@code
     *     containsKey} also take the {@code Integer} ID of {@code Track.id()}
     */
    public Map<Long, TRAK> tracks() { return new TrackIdMap<>(_tracks); }

    /**
     * Returns one track of the movie header.
     *
     * @param trackId the ID as {@code Track.id()} gives it
     * @return the track, or empty when the movie has no such track
     */
    public Optional<TRAK> track(int trackId) {
        return _tracks == null ? Optional.empty()
                               : Optional.ofNullable(_tracks.get(Integer.toUnsignedLong(trackId)));
    }

    /**
     * Returns the track IDs in ascending unsigned order, as {@code Track.id()} gives them.
     *
     * @return the IDs
     */
    public int[] trackIds() { return tracks().keySet().stream().mapToInt(Long::intValue).toArray(); }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof MOOV)) {
            return false;
        }
        MOOV m = (MOOV) other;
        return Objects.equals(_mvhd, m._mvhd) && tracks().equals(m.tracks());
    }

    @Override
    public int hashCode() {
        return Objects.hash(_mvhd, tracks());
    }

    @Override
    public String toString() {
        return "MOOV{mvhd=" + _mvhd + ", tracks=" + tracks().values() + "}";
    }
}
