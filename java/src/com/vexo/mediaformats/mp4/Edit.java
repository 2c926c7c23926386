package com.vexo.mediaformats.mp4;

import java.util.Objects;

/**
 * One entry of a track's edit list ({@code elst}): a segment of the movie's timeline and the media it
 * presents. An empty edit presents nothing for its duration, delaying what follows.
 *
 * <p>The native library fills the fields ({@link TrackFormat#edits()}); an {@code Edit} is a copy.
 */
public final class Edit {
    private long _segmentDuration;
    private long _mediaTime;
    private int _mediaRate;

    // Made only by the native library, without running a constructor.
    private Edit() {}

    /**
     * Returns the length of the segment on the movie's timeline.
     *
     * @return the duration in {@link TrackFormat#movieTimescale()} ticks, zero-extended from 64 bits
     */
    public long segmentDuration() { return _segmentDuration; }

    /**
     * Returns where in the track's media the segment starts.
     *
     * @return the media time in {@link TrackFormat#timescale()} ticks; -1 for an empty edit
     */
    public long mediaTime() { return _mediaTime; }

    /**
     * Returns the rate the segment plays the media at, as stored: 16.16 fixed point
     * ({@code media_rate_integer} in the high half, {@code media_rate_fraction} in the low one).
     *
     * @return the rate; {@code 0x00010000} for normal play, 0 for a dwell (one frame held)
     */
    public int mediaRate() { return _mediaRate; }

    /**
     * Returns the rate as a number.
     *
     * @return {@link #mediaRate()} divided by 65536
     */
    public double rate() { return _mediaRate / 65536.0; }

    /**
     * Tells whether the edit presents nothing (a negative media time, -1 as written).
     *
     * @return true for an empty edit
     */
    public boolean isEmpty() { return _mediaTime < 0; }

    @Override
    public boolean equals(Object o) {
        return o instanceof Edit e && _segmentDuration == e._segmentDuration && _mediaTime == e._mediaTime
            && _mediaRate == e._mediaRate;
    }

    @Override
    public int hashCode() {
        return Objects.hash(_segmentDuration, _mediaTime, _mediaRate);
    }

    @Override
    public String toString() {
        return String.format("Edit{segmentDuration=%s, mediaTime=%d, rate=%s}",
            Long.toUnsignedString(_segmentDuration), _mediaTime, rate());
    }
}
