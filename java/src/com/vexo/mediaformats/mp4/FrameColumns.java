package com.vexo.mediaformats.mp4;

import java.util.Arrays;
import java.util.Objects;

/**
 * The frame table of one track in columns: one array per {@link InternalFrame} field, indexed by the
 * frame's position in decode order. Reading a column makes no object at all, so a walk over every frame of
 * an hour-long track costs a few array loads per frame; {@link Track#frames()} is a list view over the
 * same columns that makes an {@code InternalFrame} only for the positions asked for.
 *
 * <p>The library copies a track's table into the columns in one call, once per track and feed. The columns
 * never change afterwards, so any thread may read them.
 */
public final class FrameColumns {
    static final FrameColumns EMPTY = new FrameColumns(0);

    private final long[] dataOffset;
    private final int[] dataLength;
    private final long[] dts;
    private final long[] cts;
    private final int[] flags;
    private final long[] logicalDuration;
    private final long[] clockRate;
    // Null while every frame is described by the first sample entry, as in nearly every file.
    private int[] sampleDescriptionIndex;

    private FrameColumns(int count) {
        dataOffset = new long[count];
        dataLength = new int[count];
        dts = new long[count];
        cts = new long[count];
        flags = new int[count];
        logicalDuration = new long[count];
        clockRate = new long[count];
    }

    /**
     * Copies the frame table of a track out of the library.
     *
     * @param handle the native parser
     * @param trackId the track
     * @param expected the number of frames the track reported; only a size hint
     * @return the columns, or null for an unknown track or when the library cannot fill them
     */
    static FrameColumns copy(long handle, int trackId, long expected) {
        int count = (int) Math.min(Math.max(expected, 0), Integer.MAX_VALUE);
        for (;;) {
            FrameColumns columns = new FrameColumns(count);
            int got = Parser.CopyFrameColumns(handle, trackId, columns.dataOffset, columns.dataLength,
                columns.dts, columns.cts, columns.flags, columns.logicalDuration, columns.clockRate);
            if (got < 0) {
                return null;
            }
            if (got == count) {
                return columns.withDescriptionIndexes(handle, trackId);
            }
            if (got < count) {
                return columns.truncated(got).withDescriptionIndexes(handle, trackId);
            }
            count = got; // the arrays were too short: ask again with the size the library gave
        }
    }

    // The sample description indexes, when some frame names another entry than the first.
    private FrameColumns withDescriptionIndexes(long handle, int trackId) {
        int[] indexes = new int[size()];
        if (Parser.CopySampleDescriptionIndexes(handle, trackId, indexes) == indexes.length && indexes.length > 0) {
            sampleDescriptionIndex = indexes;
        }
        return this;
    }

    /** The columns of a table the raw natives filled. */
    static FrameColumns of(InternalFrame[] frames) {
        FrameColumns c = new FrameColumns(frames.length);
        for (int i = 0; i < frames.length; i++) {
            InternalFrame f = frames[i];
            c.dataOffset[i] = f.dataOffset();
            c.dataLength[i] = f.dataLength();
            c.dts[i] = f.dts();
            c.cts[i] = f.cts();
            c.flags[i] = (int) f.flags();
            c.logicalDuration[i] = f.logicalDuration();
            c.clockRate[i] = f.clockRate();
            if (f.sampleDescriptionIndex() != 1) {
                if (c.sampleDescriptionIndex == null) {
                    c.sampleDescriptionIndex = new int[frames.length];
                    Arrays.fill(c.sampleDescriptionIndex, 1);
                }
                c.sampleDescriptionIndex[i] = f.sampleDescriptionIndex();
            }
        }
        return c;
    }

    private FrameColumns truncated(int count) {
        return new FrameColumns(Arrays.copyOf(dataOffset, count), Arrays.copyOf(dataLength, count),
            Arrays.copyOf(dts, count), Arrays.copyOf(cts, count), Arrays.copyOf(flags, count),
            Arrays.copyOf(logicalDuration, count), Arrays.copyOf(clockRate, count));
    }

    private FrameColumns(long[] dataOffset, int[] dataLength, long[] dts, long[] cts, int[] flags,
        long[] logicalDuration, long[] clockRate) {
        this.dataOffset = dataOffset;
        this.dataLength = dataLength;
        this.dts = dts;
        this.cts = cts;
        this.flags = flags;
        this.logicalDuration = logicalDuration;
        this.clockRate = clockRate;
    }

    /**
     * Returns the number of frames.
     *
     * @return the count
     */
    public int size() { return dts.length; }

    /**
     * Returns the offset of a frame's first byte, as {@link InternalFrame#dataOffset()}.
     *
     * @param index the frame's position in decode order
     * @return the offset
     * @throws ArrayIndexOutOfBoundsException if there is no such frame
     */
    public long dataOffset(int index) { return dataOffset[index]; }

    /**
     * Returns the raw 32-bit size field, as {@link InternalFrame#dataLength()}.
     *
     * @param index the frame's position in decode order
     * @return the size as stored
     */
    public int dataLength(int index) { return dataLength[index]; }

    /**
     * Returns a frame's size in bytes, as {@link InternalFrame#size()}.
     *
     * @param index the frame's position in decode order
     * @return the unsigned size
     */
    public long frameSize(int index) { return Integer.toUnsignedLong(dataLength[index]); }

    /**
     * Returns a frame's decode time, as {@link InternalFrame#dts()}.
     *
     * @param index the frame's position in decode order
     * @return the time in clock-rate ticks
     */
    public long dts(int index) { return dts[index]; }

    /**
     * Returns a frame's composition offset, as {@link InternalFrame#cts()}.
     *
     * @param index the frame's position in decode order
     * @return the offset in clock-rate ticks
     */
    public long cts(int index) { return cts[index]; }

    /**
     * Returns a frame's presentation time, as {@link InternalFrame#pts()}.
     *
     * @param index the frame's position in decode order
     * @return the time in clock-rate ticks
     */
    public long pts(int index) { return dts[index] + cts[index]; }

    /**
     * Returns a frame's sample flags, as {@link InternalFrame#flags()}.
     *
     * @param index the frame's position in decode order
     * @return the flags, zero-extended
     */
    public long flags(int index) { return Integer.toUnsignedLong(flags[index]); }

    /**
     * Tells whether a frame is a sync sample, as {@link InternalFrame#isSync()}.
     *
     * @param index the frame's position in decode order
     * @return true unless the non-sync bit is set
     */
    public boolean isSync(int index) { return (flags[index] & InternalFrame.FLAG_NON_SYNC) == 0; }

    /**
     * Returns a frame's duration, as {@link InternalFrame#logicalDuration()}.
     *
     * @param index the frame's position in decode order
     * @return the duration in clock-rate ticks
     */
    public long logicalDuration(int index) { return logicalDuration[index]; }

    /**
     * Returns a frame's clock rate, as {@link InternalFrame#clockRate()}.
     *
     * @param index the frame's position in decode order
     * @return the ticks per second
     */
    public long clockRate(int index) { return clockRate[index]; }

    /**
     * Returns a frame's sample description index, as {@link InternalFrame#sampleDescriptionIndex()}.
     *
     * @param index the frame's position in decode order
     * @return the index of its sample entry, from 1
     * @throws ArrayIndexOutOfBoundsException if there is no such frame
     */
    public int sampleDescriptionIndex(int index) {
        Objects.checkIndex(index, size());
        return sampleDescriptionIndex == null ? 1 : sampleDescriptionIndex[index];
    }

    /** A new frame object for one position, pointing to track. */
    InternalFrame frame(int index, Track track) {
        return new InternalFrame(track, flags(index), dataOffset[index], dataLength[index], dts[index],
            cts[index], clockRate[index], logicalDuration[index], sampleDescriptionIndex(index));
    }
}
