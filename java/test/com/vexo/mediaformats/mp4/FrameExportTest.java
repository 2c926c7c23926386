package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;

/** The frame tables copied out in columns against the frame objects the raw GetTrack builds. */
class FrameExportTest {
    // Every sample file below tests/data, fixtures of every helper included.
    private static List<Path> sampleFiles() throws IOException {
        try (Stream<Path> files = Files.walk(Fixtures.dataDir())) {
            return files.filter(p -> p.toString().endsWith(".mp4")).sorted().toList();
        }
    }

    @Test
    void columnsAndFrameListsMatchGetTrackForEverySampleFile() throws Exception {
        int compared = 0;
        for (Path file : sampleFiles()) {
            for (InputRules rules : InputRules.values()) {
                try (Parser parser = new Parser(rules)) {
                    try {
                        parser.feed(file);
                    } catch (Mp4ParserException e) {
                        continue; // nothing indexed under these rules
                    }
                    for (int id : parser.trackIds()) {
                        String label = file.getFileName() + " " + rules + " track " + id;
                        Track raw = Track.unfilled();
                        assertTrue(Parser.GetTrack(parser.handle(), id, true, raw), label);
                        Track track = parser.track(id).orElseThrow();
                        assertSameFrames(raw, track, label);
                        assertEquals(raw, track, label);
                        compared += track.frames().size();
                    }
                }
            }
        }
        assertTrue(compared > 1000, "frames compared: " + compared);
    }

    @Test
    void aTableLongerThanOneCopyPieceArrivesWhole() throws Exception {
        // The columns are copied out in pieces of 16384 frames: 40,003 frames end inside a third piece.
        byte[] input = new Mp4Builder().track(1, true, 90000)
            .fragment(Mp4Builder.run(1, 0, 40003, 3000, 100, 30)).build();
        try (Parser parser = new Parser()) {
            parser.feed(input);
            Track raw = Track.unfilled();
            assertTrue(Parser.GetTrack(parser.handle(), 1, true, raw));
            Track track = parser.track(1).orElseThrow();
            assertEquals(40003, track.frameColumns().size());
            assertSameFrames(raw, track, "40,003 frames");
        }
    }

    private static void assertSameFrames(Track raw, Track track, String label) {
        List<InternalFrame> want = raw.frames();
        FrameColumns columns = track.frameColumns();
        List<InternalFrame> got = track.frames();
        assertEquals(want.size(), columns.size(), label);
        assertEquals(want.size(), got.size(), label);
        assertEquals(raw.hasFrames(), track.hasFrames(), label);
        for (int i = 0; i < want.size(); i++) {
            InternalFrame w = want.get(i);
            String at = label + " frame " + i;
            assertEquals(w.dataOffset(), columns.dataOffset(i), at);
            assertEquals(w.dataLength(), columns.dataLength(i), at);
            assertEquals(w.size(), columns.frameSize(i), at);
            assertEquals(w.dts(), columns.dts(i), at);
            assertEquals(w.cts(), columns.cts(i), at);
            assertEquals(w.pts(), columns.pts(i), at);
            assertEquals(w.flags(), columns.flags(i), at);
            assertEquals(w.isSync(), columns.isSync(i), at);
            assertEquals(w.clockRate(), columns.clockRate(i), at);
            assertEquals(w.logicalDuration(), columns.logicalDuration(i), at);
            InternalFrame f = got.get(i);
            assertEquals(w, f, at);
            assertSame(track, f.track(), at);
            assertSame(f, got.get(i), at + ": made once");
        }
    }

    @Test
    void aFeedCopiesEachTableOnceAndTheNextFeedAgain() throws Exception {
        Fixtures.Fixture fixture = Fixtures.accepted().get(0);
        try (Parser parser = new Parser()) {
            parser.feed(fixture.file());
            int id = parser.trackIds()[0];
            List<InternalFrame> frames = parser.frames(id);
            assertFalse(frames.isEmpty());
            assertSame(frames, parser.frames(id));
            assertSame(parser.track(id).orElseThrow(), parser.tracks().get(0));
            assertSame(frames.get(0), parser.frames(id).get(0));
            assertSame(parser.frameColumns(id), parser.frameColumns(id));
            parser.feed(fixture.bytes());
            List<InternalFrame> again = parser.frames(id);
            assertNotSame(frames, again);
            assertEquals(frames, again);
        }
    }

    @Test
    void copyFrameColumnsFillsOnlyArraysLargeEnough() throws Exception {
        Fixtures.Fixture fixture = Fixtures.accepted().get(0);
        try (Parser parser = new Parser()) {
            parser.feed(fixture.file());
            long h = parser.handle();
            int id = parser.trackIds()[0];
            int n = parser.frames(id).size();
            long[] shortColumn = new long[n - 1];
            long[] offsets = new long[n];
            assertEquals(n, copy(h, id, offsets, n, shortColumn));
            assertArrayEquals(new long[n], offsets, "left alone when one array is short");
            assertEquals(n, Parser.CopyFrameColumns(h, id, null, null, null, null, null, null, null));
            assertEquals(n, copy(h, id, offsets, n + 3, new long[n + 3]));
            assertEquals(parser.frameColumns(id).dataOffset(n - 1), offsets[n - 1]);
            assertEquals(-1, copy(h, 0x7fff0000, new long[n], n, new long[n]), "unknown track");
            assertEquals(-1, copy(0, id, new long[n], n, new long[n]), "refused handle");
        }
    }

    // The other columns sized `others`, the clock rates in clockRate.
    private static int copy(long handle, int id, long[] offsets, int others, long[] clockRate) {
        return Parser.CopyFrameColumns(handle, id, offsets, new int[others], new long[others], new long[others],
            new int[others], new long[others], clockRate);
    }
}
