package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.vexo.mediaformats.mp4.info.Info;
import com.vexo.mediaformats.mp4.info.MOOF;
import java.nio.ByteBuffer;
import java.util.List;
import java.util.Map;
import java.util.zip.CRC32;
import org.junit.jupiter.api.Test;

/** Every committed sample file through every feed mode, against the demuxer's reference. */
class FixtureTest {
    @Test
    void acceptedFilesMatchTheReferenceInEveryFeedMode() throws Exception {
        List<Fixtures.Fixture> accepted = Fixtures.accepted();
        assertFalse(accepted.size() < 5, "accepted fixtures: " + accepted);
        for (Fixtures.Fixture fixture : accepted) {
            byte[] bytes = fixture.bytes();
            Map<Integer, List<Fixtures.RefFrame>> reference = fixture.frames();
            long expectedCrc = referenceCrc(bytes, reference);
            for (FeedMode mode : FeedMode.values()) {
                String label = fixture.name() + " via " + mode;
                try (Parser parser = new Parser()) {
                    mode.feed(parser, fixture.file(), bytes);
                    List<Track> tracks = parser.tracks();
                    assertEquals(List.copyOf(fixture.streams().keySet()),
                        tracks.stream().map(Track::id).toList(), label + " track IDs");
                    for (Track track : tracks) {
                        assertTrack(
                            fixture, reference.get(track.id()), track, label + " track " + track.id());
                    }
                    assertInfo(parser.info(), reference, bytes.length, label);
                    assertEquals(expectedCrc, frameCrc(parser, tracks), label + " frame bytes");
                }
            }
        }
    }

    @Test
    void refusedFilesFailWithTheirCodeInEveryFeedMode() throws Exception {
        List<Fixtures.Fixture> refused = Fixtures.all().stream().filter(f -> !f.accepted()).toList();
        assertFalse(refused.isEmpty());
        for (Fixtures.Fixture fixture : refused) {
            byte[] bytes = fixture.bytes();
            for (FeedMode mode : FeedMode.values()) {
                // The README's codes are those of the strict rules; iso rules accept some of these files.
                try (Parser parser = new Parser(InputRules.STRICT)) {
                    Mp4ParserException e = assertThrows(
                        Mp4ParserException.class, () -> mode.feed(parser, fixture.file(), bytes));
                    assertEquals(fixture.expectedCode(), e.code(), fixture.name() + " via " + mode);
                    assertEquals(Utils.getErrorDescription(fixture.expectedCode()), e.description());
                }
            }
        }
    }

    private static void assertTrack(
        Fixtures.Fixture fixture, List<Fixtures.RefFrame> expected, Track track, String label) {
        Fixtures.RefStream stream = fixture.streams().get(track.id());
        assertEquals(stream.video(), track.isVideo(), label + " type");
        assertEquals(track.isVideo() ? 1 : 3, track.codecData()[0], label + " first codec byte");
        assertEquals(expected.size(), track.framesCount(), label + " frame count");
        assertEquals(expected.stream().mapToLong(Fixtures.RefFrame::size).max().orElse(0),
            track.maxFrameSize(), label + " largest frame");
        List<InternalFrame> frames = track.frames();
        assertEquals(expected.size(), frames.size(), label);
        for (int i = 0; i < frames.size(); i++) {
            InternalFrame f = frames.get(i);
            Fixtures.RefFrame r = expected.get(i);
            Fixtures.RefFrame actual = new Fixtures.RefFrame(
                track.id(), f.dataOffset(), f.size(), f.dts(), f.cts(), f.logicalDuration(), f.isSync());
            assertEquals(r, actual, label + " frame " + i);
            assertEquals(stream.timescale(), f.clockRate(), label + " clock rate of frame " + i);
        }
    }

    private static void assertInfo(
        Info info, Map<Integer, List<Fixtures.RefFrame>> reference, long fileSize, String label) {
        assertEquals(0, info.header().offset(), label);
        assertEquals(info.header().size(), info.payload().offset(), label + " payload start");
        assertFalse(info.payload().offset() + info.payload().size() > fileSize, label + " payload end");
        List<Long> ids = reference.keySet().stream().map(Integer::longValue).toList();
        assertEquals(ids, List.copyOf(info.moov().tracks().keySet()), label + " info tracks");
        for (int id : reference.keySet()) {
            long total = 0;
            for (MOOF moof : info.moofs()) {
                total += moof.trafs().get((long) id).duration();
            }
            long expected = reference.get(id).stream().mapToLong(Fixtures.RefFrame::duration).sum();
            assertEquals(expected, total, label + " fragment durations of track " + id);
        }
        assertFalse(info.moofs().isEmpty(), label);
    }

    private static long frameCrc(Parser parser, List<Track> tracks) throws Mp4ParserException {
        CRC32 crc = new CRC32();
        for (Track track : tracks) {
            for (InternalFrame frame : track.frames()) {
                crc.update(parser.readFrame(frame));
            }
        }
        return crc.getValue();
    }

    private static long referenceCrc(byte[] bytes, Map<Integer, List<Fixtures.RefFrame>> reference) {
        CRC32 crc = new CRC32();
        for (List<Fixtures.RefFrame> frames : reference.values()) {
            for (Fixtures.RefFrame f : frames) {
                crc.update(ByteBuffer.wrap(bytes, (int) f.offset(), (int) f.size()));
            }
        }
        return crc.getValue();
    }
}
