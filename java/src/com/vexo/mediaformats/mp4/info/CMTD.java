package com.vexo.mediaformats.mp4.info;

import java.io.IOException;
import java.util.Objects;

/**
 * Where the four timing fields of a movie, track or media header lie. The timescale range is empty for a
 * track header, which has none. The {@code ...Value} methods read what the input holds there.
 */
public final class CMTD {
    private Bounds _creation;
    private Bounds _modification;
    private Bounds _timescale;
    private Bounds _duration;

    // Made by the library without a constructor.
    private CMTD() {}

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

    /**
     * Reads the creation time (seconds since 1904-01-01 UTC).
     *
     * @param input the input that was indexed
     * @return the value
     * @throws IOException if the field cannot be read
     */
    public long creationValue(FieldReader input) throws IOException { return _creation.value(input); }

    /**
     * Reads the modification time (seconds since 1904-01-01 UTC).
     *
     * @param input the input that was indexed
     * @return the value
     * @throws IOException if the field cannot be read
     */
    public long modificationValue(FieldReader input) throws IOException { return _modification.value(input); }

    /**
     * Reads the timescale: ticks per second of the header's duration (and, for a media header, of every
     * time of the track).
     *
     * @param input the input that was indexed
     * @return the value
     * @throws IOException if the field cannot be read
     * @throws IllegalStateException for a track header, which has no timescale
     */
    public long timescaleValue(FieldReader input) throws IOException { return _timescale.value(input); }

    /**
     * Reads the duration, in the timescale of the header's movie ({@code mvhd}, {@code tkhd}) or media
     * ({@code mdhd}); 0 (or all ones) for a fragmented file whose header does not know it.
     *
     * @param input the input that was indexed
     * @return the value
     * @throws IOException if the field cannot be read
     */
    public long durationValue(FieldReader input) throws IOException { return _duration.value(input); }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof CMTD)) {
            return false;
        }
        CMTD c = (CMTD) other;
        return Objects.equals(_creation, c._creation) && Objects.equals(_modification, c._modification)
            && Objects.equals(_timescale, c._timescale) && Objects.equals(_duration, c._duration);
    }

    @Override
    public int hashCode() {
        return Objects.hash(_creation, _modification, _timescale, _duration);
    }

    @Override
    public String toString() {
        return "CMTD{creation=" + _creation + ", modification=" + _modification + ", timescale=" + _timescale
            + ", duration=" + _duration + "}";
    }
}
