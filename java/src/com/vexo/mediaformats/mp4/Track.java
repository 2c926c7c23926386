package com.vexo.mediaformats.mp4;

import java.time.Duration;
import java.util.AbstractList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Objects;
import java.util.Optional;

/**
 * One track of the indexed input: its ID, kind, codec configuration bytes and, when asked for, its frames
 * in decode order.
 *
 * <p>The native library fills the fields; a {@code Track} is a copy and stays valid after the parser is fed
 * again or closed. It is not synchronised: share it between threads only after it has been filled.
 *
 * <p>Times count in {@link #timescale()} ticks per second. Presentation times are on the movie's timeline,
 * with the edit list applied ({@link InternalFrame#presentationTime()}); decode times are the media's own.
 * The frame lookups ({@link #keyFrameAtOrBefore}, {@link #framesBetween} on the presentation timeline,
 * {@link #keyFrameAtOrBeforeDecodeTime}, {@link #framesBetweenDecodeTimes} on decode times) search the
 * table by binary search. Two tracks are equal when their IDs, kinds, codec bytes, counts, timescales and
 * frame tables are equal.
 */
public final class Track {
    /** {@link #type()} of an audio track ({@code mp4a}, {@code Opus}, {@code ac-3}, PCM, ...). */
    public static final int TYPE_AUDIO = 0;
    /** {@link #type()} of a video track ({@code avc1}, {@code hvc1}, {@code av01}, {@code vp09}, ...). */
    public static final int TYPE_VIDEO = 1;
    /**
     * {@link #type()} of a text or subtitle track ({@code tx3g}, {@code wvtt}, {@code stpp}, iso rules
     * only).
     */
    public static final int TYPE_TEXT = 2;
    /** {@link #type()} of a track whose sample entry the library does not know (iso rules only). */
    public static final int TYPE_OTHER = 3;

    private static final String[] TYPE_NAMES = {"audio", "video", "text", "other"};

    private int _id;
    private int _type;
    private byte[] _codecData;
    private long _framesCount;
    private long _maxFrameSize;
    private InternalFrame[] _frames;
    // The parser's own tracks hold their table in columns instead (the raw natives fill _frames), with a
    // list view that makes frame objects only when asked.
    private FrameColumns _columns;
    private List<InternalFrame> _columnFrames;
    // Set on the Java side from the media header when the track has no frames to take it from.
    private long _timescale;
    // The sync frames ordered by presentation time, built on the first key-frame lookup for the table it
    // was built from (the raw GetFrames replaces the table).
    private transient volatile PtsOrder _syncByPts;
    // Every frame ordered by presentation time, built on the first presentation range asked for.
    private transient volatile PtsOrder _allByPts;
    // Set by the parser from its own native query, not by the track's.
    private TrackFormat format;

    private record PtsOrder(Object table, int[] order) {}

    // The parser that made this track (a token of it, so a frame kept does not keep the parser alive);
    // null for a track a raw caller filled.
    private transient Object owner;

    // The raw natives fill a caller's Track; Parser makes them here, raw callers through unfilled().
    Track() {}

    /** A track the parser of {@code owner} makes for its own index. */
    Track(Object owner) { this.owner = owner; }

    /** The token of the parser that made this track, or null. */
    Object owner() { return owner; }

    /**
     * Returns an unfilled track for the raw {@link Parser#GetTrack} and {@link Parser#GetFrames} calls to
     * fill. Its fields are zero and it has no frames until then; the parser's own methods never hand out
     * such a track.
     *
     * @return a new, unfilled track
     */
    public static Track unfilled() { return new Track(); }

    /** Gives the track its frame table in columns; a table without frames leaves it without frames. */
    void attachColumns(FrameColumns columns) {
        if (columns.size() == 0) {
            return;
        }
        _columns = columns;
        _columnFrames = new ColumnFrameList(columns, this);
    }

    /**
     * Returns the track ID from the track header.
     *
     * @return the ID; IDs from 2^31 up read as negative
     */
    public int id() { return _id; }

    /**
     * Returns the kind of track.
     *
     * @return {@link #TYPE_VIDEO}, {@link #TYPE_AUDIO}, {@link #TYPE_TEXT} or {@link #TYPE_OTHER}
     */
    public int type() { return _type; }

    /**
     * Tells whether this is the video track.
     *
     * @return true for {@code avc1}
     */
    public boolean isVideo() { return _type == TYPE_VIDEO; }

    /**
     * Returns a copy of the codec configuration: the body of the sample entry's configuration box
     * ({@code avcC}, {@code hvcC}, {@code av1C}, {@code dOps}, {@code dac3}, ...), after the version and
     * flags of a full box ({@code esds}: the ES descriptor; {@code vpcC}, {@code dfLa}, {@code alac}).
     *
     * @return the bytes, or null when the track has none (PCM, text, an entry the library does not know)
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
    public boolean hasFrames() { return _frames != null || _columns != null; }

    /**
     * Returns the frames in decode order.
     *
     * @return an unmodifiable view, empty when the frames were not fetched
     */
    public List<InternalFrame> frames() {
        if (_columnFrames != null) {
            return _columnFrames;
        }
        return _frames == null ? List.of() : Collections.unmodifiableList(Arrays.asList(_frames));
    }

    /**
     * Returns the frame table in columns, for walks that need no frame objects. A track the parser made
     * shares its columns with {@link #frames()}; one filled by the raw natives gets a copy of its table.
     *
     * @return the columns, empty when the frames were not fetched
     */
    public FrameColumns frameColumns() {
        if (_columns != null) {
            return _columns;
        }
        return _frames == null ? FrameColumns.EMPTY : FrameColumns.of(_frames);
    }

    // The frame count and the fields by position, whichever way the table is held.
    private int frameCount() {
        return _columns != null ? _columns.size() : _frames == null ? 0 : _frames.length;
    }

    private long dtsAt(int i) { return _columns != null ? _columns.dts(i) : _frames[i].dts(); }

    private long ptsAt(int i) { return _columns != null ? _columns.pts(i) : _frames[i].pts(); }

    private boolean syncAt(int i) { return _columns != null ? _columns.isSync(i) : _frames[i].isSync(); }

    /**
     * Returns the media timescale, the ticks per second of every time of this track.
     *
     * @return the timescale of the track's media header; 0 when unknown (an unfilled track, or a track
     *     filled by the raw natives without frames)
     */
    public long timescale() {
        if (_columns != null) {
            return _columns.clockRate(0);
        }
        return _frames != null && _frames.length > 0 ? _frames[0].clockRate() : _timescale;
    }

    void setTimescale(long timescale) { _timescale = timescale; }

    /**
     * Returns the track's format: sample entry, codec string, handler, timescale, language, picture size or
     * audio rate and channels, protection and edit list start.
     *
     * @return the format; empty for a track filled by the raw natives, which leave it to
     *     {@link Parser#GetTrackFormat}
     */
    public Optional<TrackFormat> format() { return Optional.ofNullable(format); }

    void setFormat(TrackFormat format) { this.format = format; }

    // What places a composition time on the movie's timeline; 0 without a format.
    long timelineOffset() {
        TrackFormat f = format;
        return f == null ? 0 : f.timelineOffset();
    }

    // A movie-timeline time as a composition time, held within the range of a long.
    private long mediaTime(long presentation) {
        long offset = timelineOffset();
        long t = presentation - offset;
        // Overflow when the signs of the operands differ and the result's sign differs from the first.
        return ((presentation ^ offset) & (presentation ^ t)) < 0
            ? (presentation < 0 ? Long.MIN_VALUE : Long.MAX_VALUE)
            : t;
    }

    /**
     * Returns the duration of the track: the sum of the durations of its frames.
     *
     * @return the duration in {@link #timescale()} ticks, 0 when the frames were not fetched
     */
    public long duration() {
        long ticks = 0;
        if (_columns != null) {
            for (int i = 0; i < _columns.size(); i++) {
                ticks += _columns.logicalDuration(i);
            }
            return ticks;
        }
        for (InternalFrame frame : frames()) {
            ticks += frame.logicalDuration();
        }
        return ticks;
    }

    /**
     * Returns the duration of the track in seconds.
     *
     * @return {@link #duration()} divided by {@link #timescale()}; 0 when the timescale is unknown
     */
    public double durationSeconds() {
        long timescale = timescale();
        return timescale == 0 ? 0 : (double) duration() / (double) timescale;
    }

    /**
     * Converts a time to this track's ticks, rounding down to a whole tick.
     *
     * @param time the time from the start of the media timeline
     * @return the time in {@link #timescale()} ticks
     * @throws IllegalStateException if the timescale is unknown
     * @throws ArithmeticException if the result does not fit a long
     */
    public long ticks(Duration time) {
        long timescale = timescale();
        if (timescale == 0) {
            throw new IllegalStateException("track " + Integer.toUnsignedString(_id) + " has no timescale");
        }
        // nano * timescale stays below 2^63 for any 32-bit timescale.
        return Math.addExact(
            Math.multiplyExact(time.getSeconds(), timescale), time.getNano() * timescale / 1_000_000_000L);
    }

    /**
     * Finds the key frame to start decoding from to show the given time of the movie's timeline: the sync
     * frame with the latest presentation time ({@link InternalFrame#presentationTime()}) at or before it.
     * A time before the first sync frame's presentation (0 for a delayed track, for example) answers the
     * first sync frame, where decoding starts anyway.
     *
     * @param time a presentation time in {@link #timescale()} ticks
     * @return the frame, or empty when the track has no sync frame (or the frames were not fetched)
     */
    public Optional<InternalFrame> keyFrameAtOrBefore(long time) {
        int[] sync = byPts(true);
        if (sync.length == 0) {
            return Optional.empty();
        }
        int after = firstAfter(sync, mediaTime(time));
        return Optional.of(frames().get(sync[Math.max(after, 1) - 1]));
    }

    /**
     * As {@link #keyFrameAtOrBefore(long)}, with the time as a {@link Duration}:
     * {@code keyFrameAtOrBefore(Duration.ZERO)} is the key frame to start playing from.
     *
     * @param time a presentation time of the movie's timeline
     * @return the frame, or empty when the track has no sync frame
     * @throws IllegalStateException if the timescale is unknown
     */
    public Optional<InternalFrame> keyFrameAtOrBefore(Duration time) {
        return keyFrameAtOrBefore(ticks(time));
    }

    /**
     * Finds the sync frame with the latest decode time at or before the given one.
     *
     * @param dts a decode time in {@link #timescale()} ticks
     * @return the frame, or empty when no sync frame is decoded at or before {@code dts}
     */
    public Optional<InternalFrame> keyFrameAtOrBeforeDecodeTime(long dts) {
        int decoded = dts == Long.MAX_VALUE ? frameCount() : firstWithDtsAtLeast(dts + 1);
        for (int i = decoded - 1; i >= 0; i--) {
            if (syncAt(i)) {
                return Optional.of(frames().get(i));
            }
        }
        return Optional.empty();
    }

    /**
     * As {@link #keyFrameAtOrBeforeDecodeTime(long)}, with the time as a {@link Duration}.
     *
     * @param dts a decode time
     * @return the frame, or empty when none is decoded at or before the time
     * @throws IllegalStateException if the timescale is unknown
     */
    public Optional<InternalFrame> keyFrameAtOrBeforeDecodeTime(Duration dts) {
        return keyFrameAtOrBeforeDecodeTime(ticks(dts));
    }

    /**
     * Returns the frames presented in {@code [from, to)} of the movie's timeline
     * ({@link InternalFrame#presentationTime()}), in decode order: with B-frames, a frame decoded before
     * {@code from} may present within the range and one decoded within it after {@code to}.
     *
     * @param from the first presentation time included, in {@link #timescale()} ticks
     * @param to the first presentation time excluded
     * @return an unmodifiable list, empty when {@code to <= from}
     */
    public List<InternalFrame> framesBetween(long from, long to) {
        if (to <= from) {
            return List.of();
        }
        int[] order = byPts(false);
        int[] picked = Arrays.copyOfRange(order, countBefore(order, mediaTime(from)),
            Math.max(countBefore(order, mediaTime(from)), countBefore(order, mediaTime(to))));
        Arrays.sort(picked);
        List<InternalFrame> frames = frames();
        return Collections.unmodifiableList(new AbstractList<InternalFrame>() {
            @Override
            public InternalFrame get(int index) {
                return frames.get(picked[index]);
            }

            @Override
            public int size() {
                return picked.length;
            }
        });
    }

    /**
     * As {@link #framesBetween(long, long)}, with the times as {@link Duration}s.
     *
     * @param from the first presentation time included
     * @param to the first presentation time excluded
     * @return an unmodifiable list of frames in decode order
     * @throws IllegalStateException if the timescale is unknown
     */
    public List<InternalFrame> framesBetween(Duration from, Duration to) {
        return framesBetween(ticks(from), ticks(to));
    }

    /**
     * Returns the frames whose decode times lie in {@code [from, to)}, in decode order.
     *
     * @param from the first decode time included, in {@link #timescale()} ticks
     * @param to the first decode time excluded
     * @return an unmodifiable view of the frame table, empty when {@code to <= from}
     */
    public List<InternalFrame> framesBetweenDecodeTimes(long from, long to) {
        List<InternalFrame> frames = frames();
        if (to <= from) {
            return List.of();
        }
        return frames.subList(firstWithDtsAtLeast(from), firstWithDtsAtLeast(to));
    }

    /**
     * As {@link #framesBetweenDecodeTimes(long, long)}, with the times as {@link Duration}s.
     *
     * @param from the first decode time included
     * @param to the first decode time excluded
     * @return an unmodifiable view of the frame table
     * @throws IllegalStateException if the timescale is unknown
     */
    public List<InternalFrame> framesBetweenDecodeTimes(Duration from, Duration to) {
        return framesBetweenDecodeTimes(ticks(from), ticks(to));
    }

    // The number of frames of an order by composition time presented before a composition time.
    private int countBefore(int[] order, long pts) {
        return pts == Long.MIN_VALUE ? 0 : firstAfter(order, pts - 1);
    }

    // The number of frames of an order by composition time presented at or before a composition time.
    private int firstAfter(int[] order, long pts) {
        int low = 0;
        int high = order.length;
        while (low < high) {
            int mid = (low + high) >>> 1;
            if (ptsAt(order[mid]) <= pts) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        return low;
    }

    // Decode times rise along the table, so the first frame at or after a time is a binary search away.
    private int firstWithDtsAtLeast(long dts) {
        int low = 0;
        int high = frameCount();
        while (low < high) {
            int mid = (low + high) >>> 1;
            if (dtsAt(mid) < dts) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        return low;
    }

    // Frames of a stream are presented in decode order as a rule (sync frames nearly always), but nothing
    // forbids otherwise: order them by presentation time once, keeping decode order among equal times.
    // The order holds the sync frames only, or every frame.
    private int[] byPts(boolean syncOnly) {
        Object table = _columns != null ? _columns : _frames;
        PtsOrder cached = syncOnly ? _syncByPts : _allByPts;
        if (cached != null && cached.table() == table) {
            return cached.order();
        }
        int n = frameCount();
        int count = 0;
        boolean ordered = true;
        long lastPts = Long.MIN_VALUE;
        int[] indices = new int[n];
        for (int i = 0; i < n; i++) {
            if (!syncOnly || syncAt(i)) {
                ordered &= ptsAt(i) >= lastPts;
                lastPts = ptsAt(i);
                indices[count++] = i;
            }
        }
        int[] order = Arrays.copyOf(indices, count);
        if (!ordered) {
            order = Arrays.stream(order)
                        .boxed()
                        .sorted((a, b) -> Long.compare(ptsAt(a), ptsAt(b)))
                        .mapToInt(Integer::intValue)
                        .toArray();
        }
        PtsOrder built = new PtsOrder(table, order);
        if (syncOnly) {
            _syncByPts = built;
        } else {
            _allByPts = built;
        }
        return order;
    }

    @Override
    public boolean equals(Object other) {
        if (this == other) {
            return true;
        }
        if (!(other instanceof Track)) {
            return false;
        }
        Track t = (Track) other;
        return _id == t._id && _type == t._type && _framesCount == t._framesCount
            && _maxFrameSize == t._maxFrameSize && timescale() == t.timescale()
            && Arrays.equals(_codecData, t._codecData) && hasFrames() == t.hasFrames()
            && frames().equals(t.frames());
    }

    @Override
    public int hashCode() {
        return 31
            * (31 * Objects.hash(_id, _type, _framesCount, _maxFrameSize, timescale())
                + Arrays.hashCode(_codecData))
            + (hasFrames() ? frames().hashCode() : 0);
    }

    @Override
    public String toString() {
        return String.format(
            "Track{id=%d, %s, codecData=%s, framesCount=%d, maxFrameSize=%d, timescale=%d, frames=%s}",
            Integer.toUnsignedLong(_id), TYPE_NAMES[Math.floorMod(_type, TYPE_NAMES.length)],
            _codecData == null ? "null" : _codecData.length + " bytes", _framesCount, _maxFrameSize,
            timescale(), hasFrames() ? String.valueOf(frameCount()) : "not fetched");
    }
}
