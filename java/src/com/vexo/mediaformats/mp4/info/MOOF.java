package com.vexo.mediaformats.mp4.info;

import java.io.IOException;
import java.util.Map;
import java.util.Objects;
import java.util.Optional;
import java.util.TreeMap;

/**
 * One movie fragment: where its sequence number lies and its track fragments by track ID.
 *
 * <p>The map is keyed by {@code Long} as the library builds it; {@link #traf(int)} looks a fragment up by
 * the {@code int} ID that {@code Track.id()} gives.
 */
public final class MOOF {
    private Bounds _mfhd_sequence_number;
    private TreeMap<Long, TRAF> _trafs;

    // Made by the library without a constructor.
    private MOOF() {}

    /**
     * Returns the position of the sequence number field (4 bytes).
     *
     * @return its range
     */
    public Bounds mfhdSequenceNumber() { return _mfhd_sequence_number; }

    /**
     * Reads the sequence number of the fragment.
     *
     * @param input the input that was indexed
     * @return the unsigned value
     * @throws IOException if the field cannot be read
     */
    public long sequenceNumber(FieldReader input) throws IOException {
        return _mfhd_sequence_number.value(input);
    }

    /**
     * Returns the track fragments in ascending track ID.
     *
     * @return an unmodifiable view of track ID (unsigned, as a {@code Long}) to fragment; {@code get} and
     *     {@code containsKey} also take the {@code Integer} ID of {@code Track.id()}
     */
    public Map<Long, TRAF> trafs() { return new TrackIdMap<>(_trafs); }

    /**
     * Returns the track fragment of one track.
     *
     * @param trackId the ID as {@code Track.id()} gives it
     * @return the fragment, or empty when this fragment has none for the track
     */
    public Optional<TRAF> traf(int trackId) {
        return _trafs == null ? Optional.empty()
                              : Optional.ofNullable(_trafs.get(Integer.toUnsignedLong(trackId)));
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof MOOF)) {
            return false;
        }
        MOOF m = (MOOF) other;
        return Objects.equals(_mfhd_sequence_number, m._mfhd_sequence_number) && trafs().equals(m.trafs());
    }

    @Override
    public int hashCode() {
        return Objects.hash(_mfhd_sequence_number, trafs());
    }

    @Override
    public String toString() {
        return "MOOF{sequenceNumber=" + _mfhd_sequence_number + ", trafs=" + trafs().values() + "}";
    }
}
