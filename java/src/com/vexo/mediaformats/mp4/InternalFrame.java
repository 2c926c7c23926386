package com.vexo.mediaformats.mp4;

/**
 * One frame (sample) of a track: where its bytes lie in the input and its timing.
 *
 * <p>Times count in {@link #clockRate()} ticks per second. Read the bytes with {@link
 * Parser#readFrame(InternalFrame)}. The native library fills the fields; a frame is a copy and stays valid
 * after the parser is fed again or closed.
 */
public final class InternalFrame {
    /** The {@code sample_is_non_sync_sample} bit of {@link #flags()}. */
    public static final long FLAG_NON_SYNC = 0x00010000L;

    private Track _track;
    private long _flags;
    private long _dataOffset;
    private int _dataLength;
    private long _dts;
    private long _cts;
    private long _clockRate;
    private long _logicalDuration;

    /** Creates an empty frame for the raw {@code Parser.GetFrame} call. */
    public InternalFrame() {}

    InternalFrame(Track track, long flags, long dataOffset, int dataLength, long dts, long cts,
        long clockRate, long logicalDuration) {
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
     * Returns the track this frame belongs to.
     *
     * @return the {@link Track} object the frame was fetched with
     */
    public Track track() { return _track; }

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
     * Returns the composition time offset (presentation time minus decode time), as stored.
     *
     * @return the offset in clock-rate ticks
     */
    public long cts() { return _cts; }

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

    @Override
    public String toString() {
        return String.format(
            "InternalFrame{track=%s, flags=0x%08x, dataOffset=%d, size=%d, dts=%d, cts=%d, clockRate=%d, "
                + "logicalDuration=%d}",
            _track == null ? "null" : Integer.toUnsignedString(_track.id()), _flags, _dataOffset, size(),
            _dts, _cts, _clockRate, _logicalDuration);
    }
}
