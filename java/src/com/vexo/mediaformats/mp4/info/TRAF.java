package com.vexo.mediaformats.mp4.info;

import java.io.IOException;
import java.util.Objects;

/** One track fragment: where its base decode time lies and how long its samples last in total. */
public final class TRAF {
    private long _trackID;
    private Bounds _tfdt_baseMediaDecodeTime;
    private long _duration;

    // Made by the library without a constructor.
    private TRAF() {}

    /**
     * Returns the track ID of the fragment.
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
     * Returns the position of the base media decode time field (4 or 8 bytes).
     *
     * @return its range
     */
    public Bounds tfdtBaseMediaDecodeTime() { return _tfdt_baseMediaDecodeTime; }

    /**
     * Reads the base media decode time: the decode time of the fragment's first sample.
     *
     * @param input the input that was indexed
     * @return the time in the track's timescale units
     * @throws IOException if the field cannot be read
     */
    public long baseMediaDecodeTime(FieldReader input) throws IOException {
        return _tfdt_baseMediaDecodeTime.value(input);
    }

    /**
     * Returns the sum of the sample durations of the fragment.
     *
     * @return the duration in the track's timescale units
     */
    public long duration() { return _duration; }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof TRAF)) {
            return false;
        }
        TRAF t = (TRAF) other;
        return _trackID == t._trackID && _duration == t._duration
            && Objects.equals(_tfdt_baseMediaDecodeTime, t._tfdt_baseMediaDecodeTime);
    }

    @Override
    public int hashCode() {
        return Objects.hash(_trackID, _tfdt_baseMediaDecodeTime, _duration);
    }

    @Override
    public String toString() {
        return "TRAF{trackID=" + _trackID + ", tfdt=" + _tfdt_baseMediaDecodeTime + ", duration=" + _duration
            + "}";
    }
}
