package com.vexo.mediaformats.mp4;

import com.vexo.mediaformats.mp4.info.FieldReader;
import com.vexo.mediaformats.mp4.info.Info;
import com.vexo.mediaformats.mp4.info.MOOF;
import java.io.IOException;
import java.io.InputStream;
import java.lang.ref.Cleaner;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Optional;

/**
 * Indexes one fragmented MP4 input at a time: feed it a file, a byte array or a stream, then ask for the
 * tracks, their frames and the movie structure, and read frame bytes back from the same input.
 *
 * <p>A parser holds native memory: close it (try-with-resources) when done. Closing frees the native parser
 * exactly once; any later call throws {@link IllegalStateException}. A parser that is never closed is freed
 * once it becomes unreachable, but closing it frees the memory at once. Each feed replaces the previous
 * input.
 *
 * <p>Thread-safe by serialising: every instance method holds this parser's monitor, so calls from several
 * threads take turns, and {@link #close()} waits for a call in progress to finish. {@link #follow} lets go
 * of the monitor while it waits for input and between fragments, so other threads' queries answer meanwhile
 * and a {@code close()} ends the follow. Parallel work needs one parser per thread; separate parsers run in
 * parallel. The {@link Track}, {@link InternalFrame} and
 * {@link Info} objects it returns are copies that any thread may read.
 *
 * <p>The {@code public static native} methods are the raw binding; the instance methods are a thin layer
 * over them. The raw natives refuse a handle that {@link #MP4ParserInit()} did not return or that {@link
 * #MP4ParserFree(long)} freed (a failure code, null or false, and a log line), and calls on one handle
 * from several threads take turns.
 */
public final class Parser implements AutoCloseable {
    static { NativeLibrary.loadQuietly(); }

    private static final int STREAM_CHUNK = 1 << 16;
    private static final Cleaner CLEANER = Cleaner.create();

    /** The native parser, freed by {@link #close()} or, for a parser never closed, by the cleaner. */
    private static final class NativeParser implements Runnable {
        private final long handle;

        NativeParser(long handle) { this.handle = handle; }

        @Override
        public void run() {
            MP4ParserFree(handle);
        }
    }

    private long handle;
    // Stands for this parser in the tracks it makes, so a frame of another parser is told apart without
    // the frame keeping this parser reachable.
    private final Object identity = new Object();
    // Counts the inputs (each feed) and the close: a follow ends once another one begins.
    private long generation;
    private InputRules rules;
    private final Cleaner.Cleanable freeing;
    private FrameSource source = FrameSource.NONE;
    // The tracks of the current input with their frame tables, each copied out once per feed.
    private final Map<Integer, Track> trackCache = new HashMap<>();

    /**
     * Creates an idle parser with the {@link InputRules#ISO iso} input rules.
     *
     * @throws IllegalStateException if the native parser cannot be created
     * @throws UnsatisfiedLinkError if the native library cannot be loaded (see {@link NativeLibrary})
     */
    public Parser() { this(InputRules.ISO); }

    /**
     * Creates an idle parser with the given input rules.
     *
     * @param rules the rules for every feed of this parser
     * @throws IllegalStateException if the native parser cannot be created
     * @throws UnsatisfiedLinkError if the native library cannot be loaded (see {@link NativeLibrary})
     */
    public Parser(InputRules rules) {
        Objects.requireNonNull(rules, "rules");
        NativeLibrary.load();
        handle = MP4ParserInit();
        if (handle == 0) {
            throw new IllegalStateException("MP4ParserInit failed");
        }
        freeing = CLEANER.register(this, new NativeParser(handle));
        if (SetInputRules(handle, rules.code()) != 0) {
            close();
            throw new IllegalStateException("SetInputRules failed for " + rules);
        }
        this.rules = rules;
    }

    /**
     * Creates a parser and indexes a file.
     *
     * @param path the file
     * @return the parser, which the caller must close
     * @throws java.nio.file.NoSuchFileException if there is no such file
     * @throws java.nio.file.AccessDeniedException if the file may not be read
     * @throws Mp4ParserException if the file cannot be indexed
     * @throws IOException if reading the file fails otherwise
     */
    public static Parser open(Path path) throws IOException { return open(path, InputRules.ISO); }

    /**
     * Creates a parser with the given input rules and indexes a file.
     *
     * @param path the file
     * @param rules the input rules
     * @return the parser, which the caller must close
     * @throws java.nio.file.NoSuchFileException if there is no such file
     * @throws java.nio.file.AccessDeniedException if the file may not be read
     * @throws Mp4ParserException if the file cannot be indexed
     * @throws IOException if reading the file fails otherwise
     */
    public static Parser open(Path path, InputRules rules) throws IOException {
        return opened(rules, parser -> parser.feed(path));
    }

    /** One feed of a new parser. */
    private interface Feed {
        void into(Parser parser) throws IOException;
    }

    /** A new parser after its first feed; closed again when the feed fails. */
    private static Parser opened(InputRules rules, Feed feed) throws IOException {
        Parser parser = new Parser(rules);
        try {
            feed.into(parser);
            return parser;
        } catch (IOException | RuntimeException e) {
            parser.close();
            throw e;
        }
    }

    /**
     * Indexes a file; frame bytes are later read from the file itself.
     *
     * <p>A file of the default file system is read by the library, by name. A {@code Path} of another
     * file system (a zip file system, an object store or HTTP provider) is read through its channel
     * instead, at the positions the parser asks for (see {@link #feed(SeekableByteChannel)}); frame
     * bytes then come from that channel.
     *
     * @param path the file
     * @throws java.nio.file.NoSuchFileException if there is no such file
     * @throws java.nio.file.AccessDeniedException if the file may not be read
     * @throws Mp4ParserException if the file cannot be indexed
     * @throws IOException if reading the file fails otherwise
     */
    public synchronized void feed(Path path) throws IOException {
        long h = live();
        if (!openableByName(path)) {
            feedThroughChannel(path);
            return;
        }
        FrameSource.FileFrames file = FrameSource.FileFrames.open(path);
        replaceSource(file);
        check("FeedFile", FeedFile(h, path.toString()));
    }

    /**
     * Whether the library can open the file by the name it receives: a file of the default file system
     * whose name converts to the bytes the file system holds (the library passes names on as UTF-8).
     */
    private static boolean openableByName(Path path) {
        if (path.getFileSystem() != FileSystems.getDefault()) {
            return false;
        }
        return NAME_ENCODING.equals(StandardCharsets.UTF_8)
            || path.toString().chars().allMatch(c -> c < 0x80);
    }

    private static final Charset NAME_ENCODING = nameEncoding();

    private static Charset nameEncoding() {
        try {
            return Charset.forName(System.getProperty("sun.jnu.encoding", "UTF-8"));
        } catch (IllegalArgumentException e) {
            return StandardCharsets.UTF_8;
        }
    }

    private void feedThroughChannel(Path path) throws IOException {
        SeekableByteChannel channel = Files.newByteChannel(path);
        try {
            feedReader(RangeReader.of(channel), channel);
        } catch (IOException | RuntimeException e) {
            replaceSource(FrameSource.NONE);
            channel.close();
            throw e;
        }
    }

    /**
     * Creates a parser and indexes the input of a channel, read at the positions the parser asks for,
     * never whole (see {@link #feed(SeekableByteChannel)}).
     *
     * @param channel the input; the caller keeps it open while frames are read, and closes it
     * @return the parser, which the caller must close
     * @throws Mp4ParserException if the input cannot be indexed
     * @throws IOException if reading the channel fails (the channel's exception is the cause)
     */
    public static Parser open(SeekableByteChannel channel) throws IOException {
        return open(RangeReader.of(channel));
    }

    /**
     * Creates a parser and indexes the input of a random-access reader (see {@link #feed(RangeReader)}).
     *
     * @param reader the input
     * @return the parser, which the caller must close
     * @throws Mp4ParserException if the input cannot be indexed
     * @throws IOException if the reader fails (its exception is the cause)
     */
    public static Parser open(RangeReader reader) throws IOException {
        return opened(InputRules.ISO, parser -> parser.feed(reader));
    }

    /**
     * Indexes the input of a channel, read at the positions the parser asks for: the boxes that describe
     * the movie and its fragments, never the media. Frames are then read through the channel.
     *
     * @param channel the input; the caller keeps it open while frames are read, and closes it
     * @throws Mp4ParserException if the input cannot be indexed
     * @throws IOException if reading the channel fails (the channel's exception is the cause)
     */
    public synchronized void feed(SeekableByteChannel channel) throws IOException {
        feedReader(RangeReader.of(channel), null);
    }

    /**
     * Indexes the input of a random-access reader: a few planned reads fetch the boxes that describe the
     * movie and its fragments and never the media, as for a file by path; frames are then read through
     * the reader. See {@link RangeReader} for the threads it is called on.
     *
     * @param reader the input
     * @throws Mp4ParserException if the input cannot be indexed, or a read failed or returned more than
     *     asked (the library's data-source code)
     * @throws IOException if the reader threw (its exception is the cause)
     */
    public synchronized void feed(RangeReader reader) throws IOException {
        feedReader(java.util.Objects.requireNonNull(reader, "reader"), null);
    }

    private void feedReader(RangeReader reader, AutoCloseable owned) throws IOException {
        long h = live();
        PullInput input = new PullInput(reader);
        replaceSource(FrameSource.NONE);
        int code = FeedPull(h, input);
        Throwable failure = input.failure();
        if (failure != null) {
            throw Mp4ParserException.javaSide("FeedPull", "the reader failed: " + failure, failure);
        }
        check("FeedPull", code);
        replaceSource(new FrameSource.RangeFrames(reader, input.knownSize(), owned));
    }

    /**
     * Indexes a complete input held in an array.
     *
     * @param data the whole input; it must not change while this parser uses it
     * @throws Mp4ParserException if the input cannot be indexed
     */
    public void feed(byte[] data) throws Mp4ParserException { feed(data, 0, data.length); }

    /**
     * Indexes a complete input held in part of an array. Frame offsets then count from {@code offset}.
     *
     * @param data the array; its range must not change while this parser uses it
     * @param offset first byte of the input
     * @param length number of bytes
     * @throws Mp4ParserException if the input cannot be indexed
     * @throws IndexOutOfBoundsException if the range does not lie within the array
     */
    public synchronized void feed(byte[] data, int offset, int length) throws Mp4ParserException {
        Objects.checkFromIndexSize(offset, length, data.length);
        long h = live();
        replaceSource(new FrameSource.ArrayFrames(data, offset, length));
        if (length == 0) {
            // The binding skips empty arrays without resetting the parser; an empty chunked feed does reset,
            // so the previous input's index cannot survive.
            FeedDataBegin(h);
            check("FeedCompleteData", FeedDataEnd(h));
            return;
        }
        check("FeedCompleteData", FeedCompleteData(h, data, offset, length));
    }

    /**
     * Indexes the rest of a stream, passed to the library chunk by chunk. Frame bytes are later read from
     * the library's copy of the stream.
     *
     * @param in the stream; it is read to its end but not closed
     * @throws Mp4ParserException if the input cannot be indexed
     * @throws IOException if reading the stream fails
     */
    public void feed(InputStream in) throws Mp4ParserException, IOException { feed(in, STREAM_CHUNK); }

    /**
     * As {@link #feed(InputStream)}, with a chosen chunk size.
     *
     * @param in the stream; it is read to its end but not closed
     * @param chunkSize the largest number of bytes per chunk, at least 1
     * @throws Mp4ParserException if the input cannot be indexed
     * @throws IOException if reading the stream fails
     */
    public synchronized void feed(InputStream in, int chunkSize) throws Mp4ParserException, IOException {
        if (chunkSize < 1) {
            throw new IllegalArgumentException("chunkSize must be at least 1: " + chunkSize);
        }
        long h = live();
        replaceSource(FrameSource.NONE);
        FeedDataBegin(h);
        byte[] chunk = new byte[chunkSize];
        for (int n = in.read(chunk); n >= 0; n = in.read(chunk)) {
            check("FeedDataChunk", FeedDataChunk(h, chunk, 0, n));
        }
        int code = FeedDataEnd(h);
        FrameSource.BufferFrames frames = new FrameSource.BufferFrames();
        frames.replace(h);
        replaceSource(frames);
        check("FeedDataEnd", code);
    }

    /** @return the input rules of this parser */
    public InputRules inputRules() { return rules; }

    /**
     * Returns how many bytes at the end of the input the index leaves out: those after the last complete
     * top-level box and, under {@link InputRules#ISO iso} rules, everything from the first fragment whose
     * data the input does not hold (a recording still being written, a cut download).
     *
     * @return the number of bytes, 0 when the whole input is indexed or nothing was fed
     */
    public synchronized long incompleteTailSize() { return GetIncompleteTailSize(live()); }

    /**
     * Follows a live stream: reads it on the calling thread and hands {@code listener} each fragment as
     * soon as it is complete, with its new frames. Keeps every fragment; see {@link #follow(InputStream,
     * int, FragmentListener)} for a stream that never ends.
     *
     * @param in the stream, read to its end (or until the listener stops) but not closed
     * @param listener receives the fragments in order
     * @return true at the end of the stream, false when the listener stopped following
     * @throws Mp4ParserException if the input cannot be indexed
     * @throws IOException if reading the stream fails, or as the listener threw it
     * @see #follow(InputStream, int, FragmentListener)
     */
    public boolean follow(InputStream in, FragmentListener listener) throws IOException {
        return follow(in, 0, listener);
    }

    /**
     * Follows a live stream ({@code ffmpeg ... -f mp4 -movflags frag_keyframe+empty_moov pipe:1}, an
     * encoder's upload, a camera), keeping only the last {@code window} fragments: the index drops the
     * older ones and the library hands the memory of their bytes back, so a days-long stream runs in
     * bounded memory.
     *
     * <p>The stream is read on the calling thread in chunks of up to 64 KiB; after each chunk the
     * fragments it completed are indexed (nothing indexed before is read again) and handed to {@code
     * listener} in order, one call per fragment. A fragment not yet complete waits for later chunks.
     *
     * <p>Stopping: the listener returns false (follow then returns false at once), or throws; another thread
     * may also close the stream, which ends the blocked read with an {@link IOException}, or close this
     * parser (or feed it), which ends the follow with an {@link IllegalStateException} as soon as the read
     * in progress returns, the listener seeing no fragment after it. Follow holds this parser's monitor only
     * while it indexes a chunk and while the listener runs, never while it waits for input, so {@link
     * #close()} does not wait for the stream and other threads' queries ({@link #tracks()}, {@link #info()},
     * ...) answer between fragments. At the end of the stream follow returns true; a trailing incomplete fragment is then left out. Either way the
     * parser keeps what it indexed: {@link #tracks()}, {@link #info()} and {@link #readFrame(InternalFrame)}
     * work as after any feed, for the frames still held. The frames handed to the listener point to {@link
     * Track} records made when the first fragment came, without a frame table.
     *
     * <pre>{@code
     * try (Parser parser = new Parser()) {
     *     parser.follow(process.getInputStream(), 60, fragment -> {
     *         for (InternalFrame frame : fragment.frames(1)) {
     *             segmenter.add(frame, parser.readFrame(frame));
     *         }
     *         return !stopped;
     *     });
     * }
     * }</pre>
     *
     * @param in the stream, read to its end (or until the listener stops) but not closed
     * @param window how many of the latest fragments to keep; 0 keeps them all
     * @param listener receives the fragments in order, on this thread
     * @return true at the end of the stream, false when the listener stopped following
     * @throws Mp4ParserException if the input cannot be indexed
     * @throws IOException if reading the stream fails, or as the listener threw it
     * @throws IllegalArgumentException if window is negative
     * @throws IllegalStateException if the parser is closed, or is closed or fed again while following
     */
    public boolean follow(InputStream in, int window, FragmentListener listener) throws IOException {
        if (window < 0) {
            throw new IllegalArgumentException("window must not be negative: " + window);
        }
        Objects.requireNonNull(listener, "listener");
        FrameSource.BufferFrames frames = new FrameSource.BufferFrames();
        long following;
        synchronized (this) {
            long h = live();
            replaceSource(frames);
            following = generation;
            FeedDataBegin(h);
        }
        Map<Integer, Track> tracks = null;
        byte[] chunk = new byte[STREAM_CHUNK];
        for (;;) {
            // Read without the monitor: another thread may query or close this parser meanwhile.
            int n = in.read(chunk);
            List<Fragment> completed = new ArrayList<>();
            synchronized (this) {
                long h = stillFollowing(following);
                if (n < 0) {
                    int code = FeedDataEnd(h);
                    frames.replace(h);
                    check("FeedDataEnd", code);
                    return true;
                }
                check("FeedDataChunk", FeedDataChunk(h, chunk, 0, n));
                frames.replace(h);
                int code = FeedDataUpdate(h);
                if (code == ResultCode.NEED_MORE_DATA.code()) {
                    continue;  // the movie header or the first fragment is not complete yet
                }
                check("FeedDataUpdate", code);
                long[] update = GetLastUpdate(h);
                if (update == null || update[1] == 0) {
                    continue;
                }
                if (tracks == null) {
                    tracks = trackRecords(h);
                }
                trackCache.clear();  // the tracks kept have fewer frames than the index now
                for (long f = update[0]; f < update[0] + update[1]; ++f) {
                    completed.add(fragment(h, f, tracks));
                }
            }
            // One fragment at a time, so that other threads get in between.
            for (Fragment fragment : completed) {
                synchronized (this) {
                    stillFollowing(following);
                    if (!listener.onFragment(fragment)) {
                        return false;
                    }
                }
            }
            if (window > 0) {
                synchronized (this) {
                    keepWindow(stillFollowing(following), window, frames);
                }
            }
        }
    }

    // The handle while the input a follow began is still this parser's; otherwise the follow ends.
    private long stillFollowing(long following) {
        if (handle == 0) {
            throw new IllegalStateException("Parser was closed while following a stream");
        }
        if (generation != following) {
            throw new IllegalStateException("Parser was fed again while following a stream");
        }
        return handle;
    }

    /**
     * Indexes what was appended to the input since the last feed or refresh: a file still being written
     * after {@link #feed(Path)} (even one whose first {@code feed} failed with {@link
     * ResultCode#NEED_MORE_DATA} because no fragment was complete yet), or the chunks of a followed
     * stream. Only the new bytes are read; a fragment not yet complete waits for a later refresh.
     *
     * @return the new fragments and frames, empty when nothing new was complete
     * @throws Mp4ParserException if the new input cannot be indexed (a file that shrank fails for good),
     *     or with {@link ResultCode#NEED_MORE_DATA} while no fragment is complete yet
     */
    public synchronized Update refresh() throws Mp4ParserException {
        long h = live();
        check("FeedDataUpdate", FeedDataUpdate(h));
        trackCache.clear();
        if (source instanceof FrameSource.BufferFrames) {
            ((FrameSource.BufferFrames) source).replace(h);
        }
        long[] update = GetLastUpdate(h);
        if (update == null) {
            throw new IllegalStateException("GetLastUpdate failed");
        }
        Map<Integer, List<InternalFrame>> frames = new LinkedHashMap<>();
        for (int i = 4; i + 2 < update.length; i += 3) {
            int trackId = (int) update[i];
            Track track = new Track(identity);
            if (update[i + 2] == 0 || !GetTrack(h, trackId, false, track)) {
                continue;
            }
            long from = update[i + 1];
            frames.put(trackId,
                frameList(GetFrameRange(h, trackId, from, (int) (track.framesCount() - from), track)));
        }
        return new Update(update[0], update[1], update[2], frames);
    }

    // The tracks as records without frames, for the frames handed out while following.
    private Map<Integer, Track> trackRecords(long h) {
        Map<Integer, Track> tracks = new LinkedHashMap<>();
        int[] ids = GetTrackIds(h);
        for (int id : ids == null ? new int[0] : ids) {
            Track track = new Track(identity);
            if (GetTrack(h, id, false, track)) {
                tracks.put(id, track);
            }
        }
        return tracks;
    }

    private static Fragment fragment(long h, long index, Map<Integer, Track> tracks) {
        long[] place = GetFragment(h, index);
        Map<Integer, List<InternalFrame>> frames = new LinkedHashMap<>();
        for (Map.Entry<Integer, Track> entry : tracks.entrySet()) {
            frames.put(
                entry.getKey(), frameList(GetFragmentFrames(h, index, entry.getKey(), entry.getValue())));
        }
        MOOF info = GetFragmentInfo(h, index);
        return new Fragment(index, place == null ? 0 : place[1], place == null ? 0 : place[2], info, frames);
    }

    private static List<InternalFrame> frameList(InternalFrame[] frames) {
        return frames == null ? List.of() : List.of(frames);
    }

    // Drops the fragments before the window and releases the input before its first fragment.
    private void keepWindow(long h, int window, FrameSource.BufferFrames frames) throws Mp4ParserException {
        long[] held = GetHeldFragments(h);
        long end = held[0] + held[1];
        if (held[1] <= window) {
            return;
        }
        check("DropFragmentsBefore", DropFragmentsBefore(h, end - window));
        trackCache.clear();
        long[] first = GetFragment(h, end - window);
        check("ReleaseDataBefore", ReleaseDataBefore(h, first[1]));
        frames.release(first[1]);
    }

    /**
     * Returns the track IDs in ascending order.
     *
     * @return the IDs, empty when nothing was indexed
     */
    public synchronized int[] trackIds() {
        int[] ids = GetTrackIds(live());
        return ids == null ? new int[0] : ids;
    }

    /**
     * Returns every track with its frames, in ascending track ID.
     *
     * @return the tracks
     */
    public synchronized List<Track> tracks() {
        List<Track> tracks = new ArrayList<>();
        for (int id : trackIds()) {
            track(id).ifPresent(tracks::add);
        }
        return tracks;
    }

    /**
     * Returns one track with its frames. The frame table is copied out of the library once per feed, in
     * one call, and kept: asking again returns the same track. Its {@link Track#frames()} list makes each
     * frame object only when it is first asked for; {@link Track#frameColumns()} reads the table with
     * none.
     *
     * @param trackId the track ID
     * @return the track, or empty when there is no such track
     * @throws IllegalStateException if the library could not copy the frame table
     */
    public synchronized Optional<Track> track(int trackId) {
        long h = live();
        Track cached = trackCache.get(trackId);
        if (cached != null) {
            return Optional.of(cached);
        }
        Track track = new Track(identity);
        if (!GetTrack(h, trackId, false, track)) {
            return Optional.empty();
        }
        FrameColumns columns = FrameColumns.copy(h, trackId, track.framesCount());
        if (columns == null) {
            throw new IllegalStateException("CopyFrameColumns failed for track " + trackId);
        }
        track.attachColumns(columns);
        if (!track.hasFrames()) {
            track.setTimescale(mediaTimescale(trackId));
        }
        track.setFormat(GetTrackFormat(live(), trackId));
        trackCache.put(trackId, track);
        return Optional.of(track);
    }

    // The timescale of a track without frames, from its media header; 0 when it cannot be read.
    private long mediaTimescale(int trackId) {
        try {
            return info().moov().track(trackId).get().mdhd().timescaleValue(fieldReader());
        } catch (IOException | RuntimeException e) {
            return 0;
        }
    }

    /**
     * Returns a reader of the integer fields of the input last fed, at the positions {@link #info()} reports:
     * {@code info.moov().mvhd().timescaleValue(parser.fieldReader())}. The reader reads this parser's input
     * at the time of each call; it fails once the parser is fed again or closed.
     *
     * @return the reader
     */
    public synchronized FieldReader fieldReader() {
        FrameSource input = source;
        return (offset, width) -> readField(input, offset, width);
    }

    private synchronized long readField(FrameSource input, long offset, int width) throws IOException {
        if (input != source || handle == 0) {
            throw new IOException("the parser was fed again or closed since the reader was made");
        }
        if (width < 1 || width > 8) {
            throw new IllegalArgumentException("field width " + width + " is not 1 to 8 bytes");
        }
        ByteBuffer bytes = ByteBuffer.allocate(width);
        input.read(offset, width, bytes);
        return FieldReader.of(bytes).read(0, width);
    }

    /**
     * Returns the frames of one track in decode order; each frame's {@link InternalFrame#track()} is the
     * complete track.
     *
     * @param trackId the track ID
     * @return the frames, empty for an unknown track or one without frames
     */
    public synchronized List<InternalFrame> frames(int trackId) {
        return track(trackId).map(Track::frames).orElse(List.of());
    }

    /**
     * Returns the frames of one track in columns, without making a frame object: see {@link FrameColumns}.
     *
     * @param trackId the track ID
     * @return the columns, empty for an unknown track or one without frames
     */
    public synchronized FrameColumns frameColumns(int trackId) {
        return track(trackId).map(Track::frameColumns).orElse(FrameColumns.EMPTY);
    }

    /**
     * Returns the structure of the input: header field positions, fragments, header and payload ranges.
     *
     * @return the info
     * @throws IllegalStateException if the library could not build the Java objects
     */
    public synchronized Info info() {
        Info info = GetInfo(live());
        if (info == null) {
            throw new IllegalStateException("GetInfo failed");
        }
        return info;
    }

    /**
     * Reads one frame's bytes from the input last fed.
     *
     * @param frame a frame of this parser's current input
     * @return a new buffer holding the bytes, positioned at 0
     * @throws Mp4ParserException if the bytes are not available
     * @throws IllegalArgumentException if the frame belongs to another parser
     */
    public synchronized ByteBuffer readFrame(InternalFrame frame) throws Mp4ParserException {
        live();
        checkOwner(frame);
        long size = frame.size();
        try {
            source.checkRange(frame.dataOffset(), size);
        } catch (IOException e) {
            throw Mp4ParserException.javaSide("readFrame", e.getMessage(), e);
        }
        if (size > Integer.MAX_VALUE - 8) {
            throw Mp4ParserException.javaSide("readFrame", "frame of " + size + " bytes", null);
        }
        ByteBuffer buffer = ByteBuffer.allocate((int) size);
        readFrame(frame, buffer);
        return buffer.flip();
    }

    /**
     * Reads one frame's bytes from the input last fed into {@code destination}, at its position.
     *
     * @param frame a frame of this parser's current input
     * @param destination receives {@link InternalFrame#size()} bytes; its position advances past them
     * @throws Mp4ParserException if the bytes are not available or do not fit
     * @throws IllegalArgumentException if the frame belongs to another parser
     */
    public synchronized void readFrame(InternalFrame frame, ByteBuffer destination)
        throws Mp4ParserException {
        live();
        checkOwner(frame);
        long size = frame.size();
        if (size > destination.remaining()) {
            throw Mp4ParserException.javaSide("readFrame", "frame of " + size + " bytes does not fit", null);
        }
        try {
            source.read(frame.dataOffset(), (int) size, destination);
        } catch (IOException e) {
            throw Mp4ParserException.javaSide("readFrame", e.getMessage(), e);
        }
    }

    /**
     * Frees the native parser; later calls throw {@link IllegalStateException}. Closing twice is harmless.
     * A call in progress on another thread finishes first.
     */
    @Override
    public synchronized void close() {
        if (handle != 0) {
            replaceSource(FrameSource.NONE);
            handle = 0;
            freeing.clean();
        }
    }

    /** The native handle, for tests of the raw binding; 0 once closed. */
    synchronized long handle() { return handle; }

    @Override
    public synchronized String toString() {
        return handle == 0 ? "Parser{closed}" : "Parser{" + source + "}";
    }

    // Its offsets would name bytes of another input. A frame a raw caller filled has no parser and is
    // read at its offsets.
    private void checkOwner(InternalFrame frame) {
        Track track = frame.track();
        Object owner = track == null ? null : track.owner();
        if (owner != null && owner != identity) {
            throw new IllegalArgumentException("the frame belongs to another parser: " + frame);
        }
    }

    private long live() {
        if (handle == 0) {
            throw new IllegalStateException("Parser is closed");
        }
        return handle;
    }

    // Every feed and close comes through here: the tracks kept belong to the input being replaced.
    private void replaceSource(FrameSource next) {
        source.close();
        source = next;
        trackCache.clear();
        generation++;
    }

    private void check(String operation, int code) throws Mp4ParserException {
        if (code != 0) {
            throw Mp4ParserException.diagnosed(operation, code, source, rules);
        }
    }

    // Raw binding, described on doc-files/raw-binding.html. The handle is the value MP4ParserInit returned;
    // any other value, or a freed handle, is refused with the JNI module's "invalid function parameters"
    // code, null or false and a level-0 log line. Result codes are 0 or negative.

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: creates a native parser.
     *
     * @return a new native parser handle, or 0 on failure
     */
    public static native long MP4ParserInit();

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: frees a native parser and everything it indexed.
     *
     * @param handle frees this parser; 0 is ignored
     */
    public static native void MP4ParserFree(long handle);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: indexes a file by name.
     *
     * @param handle the parser
     * @param path the file to index
     * @return the result code
     */
    public static native int FeedFile(long handle, String path);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: indexes the input of a reader through the
     * library's pull source; {@link #feed(RangeReader)} is the friendly form.
     *
     * @param handle the native parser
     * @param input the reader's adapter, called back during the feed
     * @return 0 or a negative result code
     */
    static native int FeedPull(long handle, PullInput input);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: selects the input rules for the feeds that
     * follow; a new handle starts with strict rules.
     *
     * @param handle the parser
     * @param rules 0 for strict, 1 for iso; any other value is refused and changes nothing
     * @return the result code
     */
    public static native int SetInputRules(long handle, int rules);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: the size of the incomplete tail.
     *
     * @param handle the parser
     * @return the bytes at the end of the input the index leaves out, or -1 for a refused handle
     */
    public static native long GetIncompleteTailSize(long handle);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: discards the input and starts a chunked feed.
     *
     * @param handle the parser; starts an empty chunked feed
     */
    public static native void FeedDataBegin(long handle);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: adds a chunk to a chunked feed.
     *
     * @param handle the parser
     * @param data the chunk's array (copied)
     * @param offset first byte
     * @param length number of bytes
     * @return the result code
     */
    public static native int FeedDataChunk(long handle, byte[] data, int offset, int length);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: ends a chunked feed and indexes it.
     *
     * @param handle the parser
     * @return the result code of indexing everything fed since {@link #FeedDataBegin}
     */
    public static native int FeedDataEnd(long handle);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: indexes a whole input held in an array.
     *
     * @param handle the parser
     * @param data the array holding the whole input
     * @param offset first byte
     * @param length number of bytes
     * @return the result code
     */
    public static native int FeedCompleteData(long handle, byte[] data, int offset, int length);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: gives the library's copy of a chunked feed.
     *
     * @param handle the parser
     * @return a direct buffer over the library's copy of a chunked feed, valid until the next feed, chunk
     *     or free; null after a file feed or when nothing was fed
     */
    public static native ByteBuffer GetJNIBuffer(long handle);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: part of the library's copy of a chunked or
     * complete feed, for an input a single buffer cannot cover (over 2 GiB).
     *
     * @param handle the parser
     * @param offset first byte of the input the buffer covers
     * @return a direct buffer over the copy from {@code offset}, up to its end or 2 GiB less a byte, valid
     *     until the next feed, chunk or free; null at or past the end, after a file feed, or for a refused
     *     handle
     */
    public static native ByteBuffer GetJNIBufferAt(long handle, long offset);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: returns where the timing fields lie.
     *
     * @param handle the parser
     * @return the structure of the input, or null on failure
     */
    public static native Info GetInfo(long handle);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: returns the track IDs.
     *
     * @param handle the parser
     * @return the track IDs in ascending order, or null without tracks
     */
    public static native int[] GetTrackIds(long handle);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: fills a {@link Track#unfilled()} track.
     *
     * @param handle the parser
     * @param trackId the track
     * @param withFrames whether to fill the frame table as well (otherwise it is set to null)
     * @param track filled on success, untouched on failure
     * @return false for an unknown track or on failure
     */
    public static native boolean GetTrack(long handle, int trackId, boolean withFrames, Track track);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: replaces a track's frame table.
     *
     * @param handle the parser
     * @param trackId the track
     * @param track its frame table is replaced (null for an unknown track or one without frames)
     * @return false on failure
     */
    public static native boolean GetFrames(long handle, int trackId, Track track);

    /**
     * @param handle the parser
     * @param trackId the track ID
     * @return the track's format, or null for an unknown track or a parser without an index
     */
    public static native TrackFormat GetTrackFormat(long handle, int trackId);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: fills an {@link InternalFrame#unfilled()} frame.
     *
     * @param handle the parser
     * @param trackId the track
     * @param index the frame's position in decode order
     * @param track stored as the frame's track
     * @param frame filled on success (all fields but the flags), untouched on failure
     * @return false for an unknown track or index
     */
    public static native boolean GetFrame(
        long handle, int trackId, int index, Track track, InternalFrame frame);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: indexes the fragments completed since the last
     * parse or update: chunks fed since, or what has been appended to the file of {@link #FeedFile}. Before a
     * first parse, parses what is complete so far.
     *
     * @param handle the parser
     * @return the result code: 0 also when nothing new was complete; "Need more data" while no first
     *     parse succeeded; any other failure stays for later updates
     */
    public static native int FeedDataUpdate(long handle);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: what the last parse or update added.
     *
     * @param handle the parser
     * @return what the last parse or update added: {first new fragment, fragment count, frames added, first
     *     changed position of the merged list}, then per track {ID, first changed position of its list,
     * frames added}; null on failure
     */
    public static native long[] GetLastUpdate(long handle);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: the fragments the index holds.
     *
     * @param handle the parser
     * @return {index of the first fragment still held, number held}; null on failure
     */
    public static native long[] GetHeldFragments(long handle);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: where a held fragment lies and how many frames it
     * brought.
     *
     * @param handle the parser
     * @param index a fragment's index among all fragments of the input
     * @return {index, moof offset, end, then per track: ID, frame count}, or null when it is not held
     */
    public static native long[] GetFragment(long handle, long index);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: a held fragment's structure.
     *
     * @param handle the parser
     * @param index a held fragment's index
     * @return its structure, or null
     */
    public static native MOOF GetFragmentInfo(long handle, long index);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: part of a track's frames, without copying the
     * rest.
     *
     * @param handle the parser
     * @param trackId the track
     * @param from first position in the track's decode-order list
     * @param count number of frames
     * @param track stored as each frame's track
     * @return the frames, or null for a range outside the list or on failure
     */
    public static native InternalFrame[] GetFrameRange(
        long handle, int trackId, long from, int count, Track track);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: the frames one held fragment brought to a track.
     *
     * @param handle the parser
     * @param index a held fragment's index
     * @param trackId the track
     * @param track stored as each frame's track
     * @return the frames the fragment brought to the track (empty when none), or null when not held
     */
    public static native InternalFrame[] GetFragmentFrames(long handle, long index, int trackId, Track track);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: lets go of the stored input before an offset.
     *
     * @param handle the parser
     * @param offset the input before it is let go of (at most the end of what was parsed); frames there
     *     stay indexed but their bytes can no longer be read
     * @return the result code
     */
    public static native int ReleaseDataBefore(long handle, long offset);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: drops the fragments before one from the index.
     *
     * @param handle the parser
     * @param index the fragments before this one leave the index
     * @return the result code
     */
    public static native int DropFragmentsBefore(long handle, long index);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: copies the frame table of a track into one
     * array per field, in decode order, in one call. The
     * arrays are filled only when each holds at least as many elements as the track has frames;
     * otherwise they are left alone, so a caller that guessed too small asks again with the count
     * returned.
     *
     * @param handle the parser
     * @param trackId the track
     * @param dataOffset receives each frame's {@link InternalFrame#dataOffset()}
     * @param dataLength receives {@link InternalFrame#dataLength()}
     * @param dts receives {@link InternalFrame#dts()}
     * @param cts receives {@link InternalFrame#cts()}
     * @param flags receives the 32 bits of {@link InternalFrame#flags()}
     * @param logicalDuration receives {@link InternalFrame#logicalDuration()}
     * @param clockRate receives {@link InternalFrame#clockRate()}
     * @return the number of frames of the track, or -1 for an unknown track, a refused handle or arrays
     *     the library cannot reach
     */
    public static native int CopyFrameColumns(long handle, int trackId, long[] dataOffset, int[] dataLength,
        long[] dts, long[] cts, int[] flags, long[] logicalDuration, long[] clockRate);

    /**
     * Copies each frame's {@link InternalFrame#sampleDescriptionIndex() sample description index} of a track,
     * in decode order, where some frame names another entry than the first.
     *
     * @param handle the native parser
     * @param trackId the track
     * @param indexes receives the indexes, when it holds at least the track's frame count
     * @return 0 when every frame names the first entry (nothing copied), else the track's frame count; -1 for
     *     an unknown track or a refused handle
     */
    public static native int CopySampleDescriptionIndexes(long handle, int trackId, int[] indexes);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: switches the library's console log.
     *
     * @param enable turns the library's coloured console log on standard output on or off
     */
    public static native void activateInternalLogging(boolean enable);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: returns the library's version texts.
     *
     * @param full true for the JSON build record, false for the banner and the build host's kernel line
     * @return the version text
     */
    public static native String version(boolean full);
}
