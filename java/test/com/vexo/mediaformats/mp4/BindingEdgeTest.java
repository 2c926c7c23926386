package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vexo.mediaformats.mp4.info.Info;
import java.nio.ByteBuffer;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The raw natives at their edges, and the Parser lifecycle. */
class BindingEdgeTest {
    private static final int BAD_PARAMETERS = 0x80050002;
    private static final int NEED_MORE_DATA = 0x80020005;
    private static final int NO_SOURCE = 0x80020003;
    private static final int OPEN_FAILED = 0x80020002;

    @TempDir Path dir;

    private record BoundsCase(
        String name, byte[] data, int offset, int length, int chunkCode, int completeCode) {}

    @Test
    void arrayBoundsAreCheckedBeforeTheParserRuns() throws Exception {
        byte[] ten = new byte[10];
        List<BoundsCase> cases = List.of(new BoundsCase("null array", null, 0, 5, 0, 0),
            new BoundsCase("length 0, negative offset", ten, -3, 0, 0, 0),
            new BoundsCase("tail of the array", ten, 4, 6, 0, NEED_MORE_DATA),
            new BoundsCase("one past the end", ten, 5, 6, BAD_PARAMETERS, BAD_PARAMETERS),
            new BoundsCase(
                "offset 2147483647 length 1", ten, Integer.MAX_VALUE, 1, BAD_PARAMETERS, BAD_PARAMETERS),
            new BoundsCase(
                "sum wraps", ten, Integer.MAX_VALUE, Integer.MAX_VALUE, BAD_PARAMETERS, BAD_PARAMETERS),
            new BoundsCase("negative offset", ten, -1, 2, BAD_PARAMETERS, BAD_PARAMETERS),
            new BoundsCase("negative length", ten, 0, -1, BAD_PARAMETERS, BAD_PARAMETERS),
            new BoundsCase("empty array", new byte[0], 0, 1, BAD_PARAMETERS, BAD_PARAMETERS));
        withRawParser(null, h -> {
            for (BoundsCase c : cases) {
                Parser.FeedDataBegin(h);
                assertEquals(c.chunkCode(), Parser.FeedDataChunk(h, c.data(), c.offset(), c.length()),
                    "FeedDataChunk, " + c.name());
                assertEquals(c.completeCode(), Parser.FeedCompleteData(h, c.data(), c.offset(), c.length()),
                    "FeedCompleteData, " + c.name());
            }
        });
    }

    @Test
    void chunkedFeedShowsExactlyTheBytesFedThroughTheDirectBuffer() throws Exception {
        withRawParser(null, h -> {
            assertNull(Parser.GetJNIBuffer(h), "new parser");
            Parser.FeedDataBegin(h);
            assertNull(Parser.GetJNIBuffer(h), "nothing fed");
            byte[] ten = new byte[10];
            for (int i = 0; i < ten.length; i++) {
                ten[i] = (byte) i;
            }
            assertEquals(0, Parser.FeedDataChunk(h, ten, 4, 6));
            assertEquals(ByteBuffer.wrap(ten, 4, 6), Parser.GetJNIBuffer(h), "bytes 4 to 9");

            Parser.FeedDataBegin(h);
            byte[] expected = new byte[300];
            for (int c = 0; c < 3; c++) {
                byte[] chunk = new byte[100];
                Arrays.fill(chunk, (byte) (c + 1));
                System.arraycopy(chunk, 0, expected, c * 100, 100);
                assertEquals(0, Parser.FeedDataChunk(h, chunk, 0, 100));
            }
            ByteBuffer buffer = Parser.GetJNIBuffer(h);
            assertTrue(buffer.isDirect());
            assertEquals(ByteBuffer.wrap(expected), buffer);
        });
    }

    @Test
    void directBufferIsNullAfterFileFeed() throws Exception {
        Path file = Synthetic.write(dir, "two.mp4", Synthetic.twoTracks());
        withRawParser(null, h -> {
            assertEquals(0, Parser.FeedFile(h, file.toString()));
            assertNull(Parser.GetJNIBuffer(h));
        });
    }

    @Test
    void completeFeedNeverExposesTheReleasedArray() throws Exception {
        byte[] input = Synthetic.twoTracks();
        withRawParser(null, h -> {
            assertEquals(0, Parser.FeedCompleteData(h, input.clone(), 0, input.length));
            churnHeap();
            assertNullOrHolds(input, Parser.GetJNIBuffer(h), "after a successful complete feed");

            // A failed read leaves the source in place; ending the feed parses it once more.
            byte[] cut = Arrays.copyOf(input, input.length - 10);
            int first = Parser.FeedCompleteData(h, cut.clone(), 0, cut.length);
            assertEquals(NEED_MORE_DATA, first);
            churnHeap();
            assertNotEquals(0, Parser.FeedDataEnd(h), "the same truncated input cannot succeed");
            assertNullOrHolds(cut, Parser.GetJNIBuffer(h), "after ending a failed complete feed");
            assertNull(Parser.GetTrackIds(h));
        });
    }

    @Test
    void idleParserAnswersFromEmptyContainers() throws Exception {
        withRawParser(null, h -> {
            assertNull(Parser.GetTrackIds(h));
            Info info = Parser.GetInfo(h);
            assertTrue(info.moov().tracks().isEmpty());
            assertTrue(info.moofs().isEmpty());
            assertEquals(0, info.header().size());
            assertEquals(0, info.payload().size());
            assertEquals(NO_SOURCE, Parser.FeedDataEnd(h));
            assertEquals(NO_SOURCE, Parser.FeedDataChunk(h, new byte[4], 0, 4));
            assertEquals(OPEN_FAILED, Parser.FeedFile(h, ""));
            assertEquals(OPEN_FAILED, Parser.FeedFile(h, dir.resolve("missing.mp4").toString()));
            Parser.MP4ParserFree(0);
        });
    }

    @Test
    void infoDescribesTracksAndFragmentsInOrder() throws Exception {
        byte[] input = Synthetic.twoTracks();
        try (Parser parser = new Parser()) {
            parser.feed(input);
            Info info = parser.info();
            assertEquals(List.of(1L, 2L), new ArrayList<>(info.moov().tracks().keySet()));
            assertEquals(1000, u32(input, info.moov().mvhd().timescale().offset()));
            assertEquals(90000, u32(input, info.moov().tracks().get(1L).mdhd().timescale().offset()));
            assertEquals(0, info.moov().tracks().get(2L).tkhd().timescale().size());
            assertEquals(3, info.moofs().size());
            for (int i = 0; i < 3; i++) {
                var moof = info.moofs().get(i);
                assertEquals(i + 1, u32(input, moof.mfhdSequenceNumber().offset()), "sequence of moof " + i);
                assertEquals(List.of(1L, 2L), new ArrayList<>(moof.trafs().keySet()));
                assertEquals(8, moof.trafs().get(1L).tfdtBaseMediaDecodeTime().size());
                assertEquals(25 * 3600, moof.trafs().get(1L).duration());
                assertEquals(47 * 1024, moof.trafs().get(2L).duration());
            }
            assertEquals(0, info.header().offset());
            assertEquals(info.header().size(), info.payload().offset());
            assertEquals(input.length, info.payload().offset() + info.payload().size());
        }
    }

    @Test
    void trackQueriesFollowTheirContract() throws Exception {
        withRawParser(Synthetic.twoTracks(), h -> {
            assertArrayEquals(new int[] {1, 2}, Parser.GetTrackIds(h));

            Track video = new Track();
            assertTrue(Parser.GetTrack(h, 1, true, video));
            assertEquals(75, video.framesCount());
            assertEquals(202, video.maxFrameSize());
            assertEquals(1, video.codecData()[0], "avcC configuration version");
            for (InternalFrame f : video.frames()) {
                assertSame(video, f.track());
            }
            String before = video.toString();
            assertFalse(Parser.GetTrack(h, 3, true, video), "unknown track");
            assertEquals(before, video.toString(), "unknown track leaves the object");
            assertTrue(Parser.GetTrack(h, 1, false, video));
            assertFalse(video.hasFrames(), "withFrames false resets the frames");

            Track audio = new Track();
            assertTrue(Parser.GetTrack(h, 2, false, audio));
            assertEquals(3, audio.codecData()[0], "ES descriptor tag");
            assertTrue(Parser.GetFrames(h, 2, audio));
            assertEquals(141, audio.frames().size());
            assertTrue(Parser.GetFrames(h, 7, audio), "unknown track");
            assertFalse(audio.hasFrames());
        });
    }

    @Test
    void singleFrameLeavesFlagsAndRefusesOutOfRangeIndexes() throws Exception {
        withRawParser(Synthetic.twoTracks(), h -> {
            Track video = new Track();
            assertTrue(Parser.GetTrack(h, 1, true, video));
            InternalFrame reference = video.frames().get(30);
            assertNotEquals(0x5A5AL, reference.flags());

            InternalFrame frame = new InternalFrame(null, 0x5A5AL, -1, -1, -1, -1, -1, -1, 1);
            String untouched = frame.toString();
            for (int index : new int[] {-1, 75, Integer.MIN_VALUE}) {
                assertFalse(Parser.GetFrame(h, 1, index, video, frame), "index " + index);
            }
            assertFalse(Parser.GetFrame(h, 9, 0, video, frame), "unknown track");
            assertEquals(untouched, frame.toString());

            assertTrue(Parser.GetFrame(h, 1, 30, video, frame));
            assertEquals(0x5A5AL, frame.flags(), "GetFrame keeps the flags");
            assertSame(video, frame.track());
            assertEquals(reference.dataOffset(), frame.dataOffset());
            assertEquals(reference.dataLength(), frame.dataLength());
            assertEquals(reference.dts(), frame.dts());
            assertEquals(reference.cts(), frame.cts());
            assertEquals(reference.clockRate(), frame.clockRate());
            assertEquals(reference.logicalDuration(), frame.logicalDuration());
        });
    }

    @Test
    void nullObjectsAreRefusedInsteadOfDereferenced() throws Exception {
        withRawParser(Synthetic.twoTracks(), h -> {
            Track track = new Track();
            assertEquals(BAD_PARAMETERS, Parser.FeedFile(h, null), "null path");
            assertFalse(Parser.GetTrack(h, 1, true, null), "GetTrack without Track");
            assertFalse(Parser.GetFrames(h, 1, null), "GetFrames without Track");
            assertFalse(Parser.GetFrame(h, 1, 0, track, null), "GetFrame without InternalFrame");
        });
    }

    @Test
    void sizesFromTwoToThe31ReadNegativeInTheRawField() throws Exception {
        long[] sizes = {100, 0x7FFFFFFFL, 0x80000000L, 0xFFFFFFFFL};
        // Strict rules index frames the input does not hold; iso rules leave such a fragment out.
        try (Parser parser = new Parser(InputRules.STRICT)) {
            parser.feed(Synthetic.sizes(sizes));
            Track track = parser.track(Synthetic.VIDEO).orElseThrow();
            assertEquals(0xFFFFFFFFL, track.maxFrameSize());
            for (int i = 0; i < sizes.length; i++) {
                InternalFrame f = track.frames().get(i);
                assertEquals((int) sizes[i], f.dataLength(), "raw size " + i);
                assertEquals(sizes[i], f.size(), "size " + i);
            }
            Mp4ParserException e =
                assertThrows(Mp4ParserException.class, () -> parser.readFrame(track.frames().get(2)));
            assertEquals((int) Utils.getGenericJavaErrorCode(), e.code());
            assertThrows(Mp4ParserException.class, () -> parser.readFrame(track.frames().get(1)));
        }
    }

    @Test
    void highTrackIdsStaySignedInTheIdArray() throws Exception {
        int id = 0x80000001;
        byte[] input =
            new Mp4Builder().track(id, true, 90000).fragment(Mp4Builder.run(id, 0, 3, 3000, 10, 3)).build();
        try (Parser parser = new Parser()) {
            parser.feed(input);
            assertArrayEquals(new int[] {-2147483647}, parser.trackIds());
            assertEquals(0x80000001L, parser.info().moov().tracks().keySet().iterator().next());
            assertEquals(3, parser.frames(id).size());
        }
    }

    @Test
    void closedParserRefusesEveryCall() throws Exception {
        Parser parser = new Parser();
        parser.feed(Synthetic.twoTracks());
        InternalFrame frame = parser.frames(1).get(0);
        parser.close();
        parser.close();
        List<Runnable> calls = List.of(parser::trackIds, parser::tracks,
            ()
                -> parser.track(1),
            ()
                -> parser.frames(1),
            parser::info,
            ()
                -> rethrow(() -> parser.readFrame(frame)),
            () -> rethrow(() -> parser.feed(new byte[8])), () -> rethrow(() -> parser.feed(dir)));
        for (int i = 0; i < calls.size(); i++) {
            assertThrows(IllegalStateException.class, calls.get(i)::run, "call " + i);
        }
    }

    @Test
    void emptyArrayFeedDropsThePreviousIndex() throws Exception {
        try (Parser parser = new Parser()) {
            parser.feed(Synthetic.twoTracks());
            Mp4ParserException e = assertThrows(Mp4ParserException.class, () -> parser.feed(new byte[0]));
            assertEquals(NEED_MORE_DATA, e.code());
            assertEquals(0, parser.trackIds().length);
            assertThrows(IndexOutOfBoundsException.class, () -> parser.feed(new byte[4], 2, 3));
        }
    }

    @Test
    void missingFileIsReportedAsSuchNamingThePath() {
        java.nio.file.NoSuchFileException e = assertThrows(
            java.nio.file.NoSuchFileException.class, () -> Parser.open(dir.resolve("missing.mp4")));
        assertEquals(dir.resolve("missing.mp4").toString(), e.getFile());
    }

    private interface RawBody {
        void run(long handle) throws Exception;
    }

    /** Runs body on a fresh raw handle, after a complete feed of input when it is not null. */
    private static void withRawParser(byte[] input, RawBody body) throws Exception {
        long h = Parser.MP4ParserInit();
        try {
            if (input != null) {
                assertEquals(0, Parser.FeedCompleteData(h, input, 0, input.length));
            }
            body.run(h);
        } finally {
            Parser.MP4ParserFree(h);
        }
    }

    private interface Failing {
        void run() throws Exception;
    }

    private static void rethrow(Failing call) {
        try {
            call.run();
        } catch (RuntimeException e) {
            throw e;
        } catch (Exception e) {
            throw new AssertionError(e);
        }
    }

    private static long u32(byte[] bytes, long offset) {
        return ByteBuffer.wrap(bytes).getInt((int) offset) & 0xFFFFFFFFL;
    }

    private static void assertNullOrHolds(byte[] expected, ByteBuffer buffer, String label) {
        if (buffer != null) {
            assertEquals(ByteBuffer.wrap(expected), buffer, label);
        }
    }

    // Moves arrays the collector may relocate, so a pointer kept into a released array would now
    // point at other data.
    private static void churnHeap() {
        List<byte[]> garbage = new ArrayList<>();
        for (int round = 0; round < 4; round++) {
            for (int i = 0; i < 2000; i++) {
                garbage.add(new byte[1024]);
                Arrays.fill(garbage.get(garbage.size() - 1), (byte) 0xEE);
            }
            System.gc();
            garbage.clear();
        }
    }
}
