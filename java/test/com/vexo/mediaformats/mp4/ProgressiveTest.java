package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vexo.mediaformats.mp4.info.Info;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/**
 * Progressive files of tests/data/progressive (samples listed in the moov's sample tables) under the
 * default iso rules, against the demuxer's reference, in every feed mode.
 */
class ProgressiveTest {
    private static final List<String> NAMES = List.of("faststart_av", "moov_at_end_av", "bframes_ctts_v0",
        "bframes_ctts_v1", "audio_only", "stsc_runs", "gst_mp4mux", "gst_qtmux", "moov_then_fragments",
        "moov_then_fragments_av");

    private static Fixtures.Fixture fixture(String name) {
        return new Fixtures.Fixture(
            "progressive/" + name, Fixtures.dataDir().resolve("progressive/" + name + ".mp4"), 0);
    }

    @Test
    void progressiveFilesMatchTheReferenceInEveryFeedMode() throws Exception {
        for (String name : NAMES) {
            Fixtures.Fixture fixture = fixture(name);
            byte[] bytes = fixture.bytes();
            Map<Integer, List<Fixtures.RefFrame>> reference = fixture.frames();
            for (FeedMode mode : FeedMode.values()) {
                String label = name + " via " + mode;
                try (Parser parser = new Parser()) {
                    mode.feed(parser, fixture.file(), bytes);
                    List<Track> tracks = parser.tracks();
                    assertEquals(List.copyOf(reference.keySet()), tracks.stream().map(Track::id).toList(), label);
                    for (Track track : tracks) {
                        List<Fixtures.RefFrame> actual = track.frames().stream()
                            .map(f -> new Fixtures.RefFrame(track.id(), f.dataOffset(), f.size(), f.dts(), f.cts(),
                                f.logicalDuration(), f.isSync()))
                            .toList();
                        assertEquals(reference.get(track.id()), actual, label + " track " + track.id());
                    }
                }
            }
        }
    }

    @Test
    void openIndexesAFileWrittenWithItsMoovLastWhichStrictRulesRefuse() throws Exception {
        Path file = fixture("moov_at_end_av").file();
        try (Parser parser = Parser.open(file)) {
            assertEquals(25 + 48, parser.tracks().stream().mapToLong(Track::framesCount).sum());
            Info info = parser.info();
            assertTrue(info.moofs().isEmpty());
            // The moov after its media: the header is the moov, the payload the media before it.
            assertEquals(info.payload().offset() + info.payload().size(), info.header().offset());
            assertEquals(java.nio.file.Files.size(file), info.header().offset() + info.header().size());
        }
        Mp4ParserException e = assertThrows(Mp4ParserException.class, () -> Parser.open(file, InputRules.STRICT));
        assertEquals(ResultCode.NEED_MORE_DATA.code(), e.code());
    }
}
