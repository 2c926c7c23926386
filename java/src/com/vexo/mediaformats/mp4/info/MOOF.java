package com.vexo.mediaformats.mp4.info;

import java.util.Collections;
import java.util.Map;
import java.util.TreeMap;

/** One movie fragment: where its sequence number lies and its track fragments by track ID. */
public final class MOOF {
    private Bounds _mfhd_sequence_number;
    private TreeMap<Long, TRAF> _trafs;

    MOOF() {}

    /**
     * Returns the position of the sequence number field (4 bytes).
     *
     * @return its range
     */
    public Bounds mfhdSequenceNumber() { return _mfhd_sequence_number; }

    /**
     * Returns the track fragments in ascending track ID.
     *
     * @return an unmodifiable view of track ID to fragment
     */
    public Map<Long, TRAF> trafs() { return _trafs == null ? Map.of() : Collections.unmodifiableMap(_trafs); }

    @Override
    public String toString() {
        return "MOOF{sequenceNumber=" + _mfhd_sequence_number + ", trafs=" + _trafs + "}";
    }
}
