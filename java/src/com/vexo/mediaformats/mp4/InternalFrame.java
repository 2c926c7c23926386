package com.vexo.mediaformats.mp4;

import java.util.Objects;

/**
 * One frame (sample) of a track: where its bytes lie in the input and its timing.
 *
 * <p>Times count in {@link #clockRate()} ticks per second, the track's media timescale; the {@code
 * ...Seconds()} methods give them in seconds. Read the bytes with {@link Parser#readFrame(InternalFrame)}.
 * The native library fills the fields; a frame is a copy and stays valid after the parser is fed again or
 * closed.
 *
 * <p>Two frames are equal when their track IDs and every field of their own are equal; the {@link Track}
 * object a frame points back to takes no part in {@link #equals}, {@link #hashCode} or {@link #toString},
 * and is not serialised by reflection-based serialisers (the field is transient), so walking a frame never
 * loops back through its track's frame table.
 */
public final class InternalFrame {
    /** The {@code sample_is_non_sync_sample} bit of {@link #flags()}. */
    public static final long FLAG_NON_SYNC = 0x00010000L;

    // Transient: the track holds this frame in its table, so a serialiser walking both would never end.
    private transient Track _track;
    private long _flags;
    private long _dataOffset;
    private int _dataLength;
    private long _dts;
    private long _cts;
    private long _clockRate;
    private long _logicalDuration;
    private int _sampleDescriptionIndex;

    // The library makes the frames of a table without a constructor; this one is for the Java side.
    InternalFrame() {}

    InternalFrame(Track track, long flags, long dataOffset, int dataLength, long dts, long cts,
        long clockRate, long logicalDuration, int sampleDescriptionIndex) {
        _sampleDescriptionIndex = sampleDescriptionIndex;
        _track = track;
        _flags = flags;
        _dataOffset = dataOffset;
        _dataLength = dataLength;
        _dts = dts;
        _cts = cts;
        _clockRate = clockRate;
        _logicalDuration = logicalDuration;
    }

    /**
     * Returns an unfilled frame for the raw {@link Parser#GetFrame} call to fill. Its fields are zero until
     * then; the parser's own methods never hand out such a frame.
     *
     * @return a new, unfilled frame
     */
    public static InternalFrame unfilled() { return new InternalFrame(); }

    /**
     * Returns the track this frame belongs to.
     *
     * @return the {@link Track} object the frame was fetched with
     */
    public Track track() { return _track; }

    /**
     * Returns the ID of the track this frame belongs to.
     *
     * @return the track ID, 0 when the frame has no track
     */
    public int trackId() { return _track == null ? 0 : _track.id(); }

    /**
     * Returns the 32-bit sample flags word of the fragment run, defaults applied.
     *
     * @return the flags, zero-extended
     */
    public long flags() { return _flags; }

    /**
     * Tells whether the frame is a sync sample (a key frame), from {@link #flags()}.
     *
     * @return true unless the non-sync bit is set
     */
    public boolean isSync() { return (_flags & FLAG_NON_SYNC) == 0; }

    /**
     * Returns the offset of the frame's first byte, counted from the start of the input that was fed.
     *
     * @return the offset
     */
    public long dataOffset() { return _dataOffset; }

    /**
     * Returns the raw 32-bit size field; sizes from 2^31 up read as negative. Prefer {@link #size()}.
     *
     * @return the size as stored
     */
    public int dataLength() { return _dataLength; }

    /**
     * Returns the frame's size in bytes.
     *
     * @return the unsigned size
     */
    public long size() { return Integer.toUnsignedLong(_dataLength); }

    /**
     * Returns the decode time.
     *
     * @return the time in clock-rate ticks
     */
    public long dts() { return _dts; }

    /**
     * Returns the composition time offset (presentation time minus decode time), as stored. The
     * presentation time itself is {@link #pts()}.
     *
     * @return the offset in clock-rate ticks
     */
    public long cts() { return _cts; }

    /**
     * Returns the presentation (composition) time: the decode time plus the composition offset.
     *
     * @return the time in clock-rate ticks
     */
    public long pts() { return _dts + _cts; }

    /**
     * Returns the presentation time on the movie's timeline: {@link #pts()} with the track's edit list
     * applied ({@link TrackFormat#timelineOffset()}), as players and {@code ffprobe} show it. A B-frame
     * stream's first frame presents at 0, an AAC track's priming frame before 0, a delayed track's first
     * frame at its delay.
     *
     * @return the time in clock-rate ticks; {@link #pts()} when the track has no edit list or no format
     *     (a frame of the raw natives)
     */
    public long presentationTime() { return pts() + (_track == null ? 0 : _track.timelineOffset()); }

    /**
     * Returns the presentation time on the movie's timeline in seconds.
     *
     * @return {@link #presentationTime()} divided by {@link #clockRate()}; NaN when the clock rate is 0
     */
    public double presentationTimeSeconds() { return seconds(presentationTime()); }

    /**
     * Returns the number of ticks per second of the times of this frame: the track's media timescale.
     *
     * @return the clock rate
     */
    public long clockRate() { return _clockRate; }

    /**
     * Returns the duration of the frame.
     *
     * @return the duration in clock-rate ticks
     */
    public long logicalDuration() { return _logicalDuration; }

    /**
     * Returns the sample description index of the frame: which of its track's
     * {@link TrackFormat#sampleEntries() sample entries} describes it, from the {@code stsc} of a
     * progressive file or the {@code tfhd} (else {@code trex}) of a fragment.
     *
     * @return the index, from 1 (as the file states it; 0 for an unfilled frame)
     */
    public int sampleDescriptionIndex() { return _sampleDescriptionIndex; }

    /**
     * Returns the decode time in seconds.
     *
     * @return {@link #dts()} divided by {@link #clockRate()}; NaN when the clock rate is 0
     */
    public double dtsSeconds() { return seconds(_dts); }

    /**
     * Returns the presentation time in seconds.
     *
     * @return {@link #pts()} divided by {@link #clockRate()}; NaN when the clock rate is 0
     */
    public double ptsSeconds() { return seconds(pts()); }

    /**
     * Returns the duration in seconds.
     *
     * @return {@link #logicalDuration()} divided by {@link #clockRate()}; NaN when the clock rate is 0
     */
    public double durationSeconds() { return seconds(_logicalDuration); }

    private double seconds(long ticks) {
        return _clockRate == 0 ? Double.NaN : (double) ticks / (double) _clockRate;
    }

    @Override
    public boolean equals(Object other) {
        if (this == other) {
            return true;
        }
        if (!(other instanceof InternalFrame)) {
            return false;
        }
        InternalFrame f = (InternalFrame) other;
        return trackId() == f.trackId() && (_track == null) == (f._track == null) && _flags == f._flags
            && _dataOffset == f._dataOffset && _dataLength == f._dataLength && _dts == f._dts
            && _cts == f._cts && _clockRate == f._clockRate && _logicalDuration == f._logicalDuration
            && _sampleDescriptionIndex == f._sampleDescriptionIndex;
    }

    @Override
    public int hashCode() {
        return Objects.hash(
            trackId(), _flags, _dataOffset, _dataLength, _dts, _cts, _clockRate, _logicalDuration);
    }

    @Override
    public String toString() {
        return String.format(
            "InternalFrame{track=%s, flags=0x%08x, %s, dataOffset=%d, size=%d, dts=%d, pts=%d, cts=%d, "
                + "clockRate=%d, logicalDuration=%d}",
            _track == null ? "null" : Integer.toUnsignedString(_track.id()), _flags,
            isSync() ? "key" : "delta", _dataOffset, size(), _dts, pts(), _cts, _clockRate, _logicalDuration);
    }
}
