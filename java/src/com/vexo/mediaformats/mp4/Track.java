package com.vexo.mediaformats.mp4;

import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * One track of the indexed input: its ID, kind, codec configuration bytes and, when asked for, its frames
 * in decode order.
 *
 * <p>The native library fills the fields; a {@code Track} is a copy and stays valid after the parser is fed
 * again or closed. It is not synchronised: share it between threads only after it has been filled.
 */
public final class Track {
    /** {@link #type()} of an audio track ({@code mp4a}). */
    public static final int TYPE_AUDIO = 0;
    /** {@link #type()} of a video track ({@code avc1}). */
    public static final int TYPE_VIDEO = 1;

    private int _id;
    private int _type;
    private byte[] _codecData;
    private long _framesCount;
    private long _maxFrameSize;
    private InternalFrame[] _frames;

    /** Creates an empty track for the raw {@code Parser.GetTrack} and {@code Parser.GetFrames} calls. */
    public Track() {}

    /**
     * Returns the track ID from the track header.
     *
     * @return the ID; IDs from 2^31 up read as negative
     */
    public int id() { return _id; }

    /**
     * Returns the kind of track.
     *
     * @return {@link #TYPE_VIDEO} or {@link #TYPE_AUDIO}
     */
    public int type() { return _type; }

    /**
     * Tells whether this is the video track.
     *
     * @return true for {@code avc1}
     */
    public boolean isVideo() { return _type == TYPE_VIDEO; }

    /**
     * Returns a copy of the codec configuration: the {@code avcC} record for video, the ES descriptor of
     * {@code esds} for audio.
     *
     * @return the bytes, or null when the track has none
     */
    public byte[] codecData() { return _codecData == null ? null : _codecData.clone(); }

    /**
     * Returns the number of frames of the track, whether or not they were fetched.
     *
     * @return the frame count
     */
    public long framesCount() { return _framesCount; }

    /**
     * Returns the size of the largest frame in bytes.
     *
     * @return the size, 0 without frames
     */
    public long maxFrameSize() { return _maxFrameSize; }

    /**
     * Tells whether the frame table was fetched (and the track has frames).
     *
     * @return true when {@link #frames()} lists the frames
     */
    public boolean hasFrames() { return _frames != null; }

    /**
     * Returns the frames in decode order.
     *
     * @return an unmodifiable view, empty when the frames were not fetched
     */
    public List<InternalFrame> frames() {
        return _frames == null ? List.of() : Collections.unmodifiableList(Arrays.asList(_frames));
    }

    @Override
    public String toString() {
        return String.format("Track{id=%d, %s, codecData=%s, framesCount=%d, maxFrameSize=%d, frames=%s}",
            Integer.toUnsignedLong(_id), isVideo() ? "video" : "audio",
            _codecData == null ? "null" : _codecData.length + " bytes", _framesCount, _maxFrameSize,
            _frames == null ? "not fetched" : String.valueOf(_frames.length));
    }
}
