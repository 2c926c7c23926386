package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Locale;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;

/**
 * Track formats through the JVM: every fixture of tests/data and tests/data/codecs against ffprobe's streams
 * and mp4box.js's codec strings, and the raw native's null answers.
 */
class TrackFormatTest {
    @Test
    void everyCodecFixtureHasItsReferenceFormat() throws Exception {
        List<Path> files = codecFixtures();
        assertFalse(files.size() < 15, "codec fixtures: " + files);
        for (Path file : files) {
            String name = file.getFileName().toString().replace(".mp4", "");
            List<String[]> codecs = table(file.resolveSibling(name + ".codecs.tsv"));
            List<String[]> streams = table(file.resolveSibling(name + ".streams.tsv"));
            try (Parser parser = Parser.open(file)) {
                List<Track> tracks = parser.tracks();
                assertEquals(streams.size(), tracks.size(), name);
                for (int i = 0; i < tracks.size(); i++) {
                    Track track = tracks.get(i);
                    String label = name + " track " + track.id();
                    TrackFormat format = track.format().orElseThrow();
                    String[] s = streams.get(i);
                    String[] c = codecs.get(i);
                    assertEquals(Integer.parseInt(s[1]), track.id(), label);
                    assertEquals(Long.parseLong(s[5]), format.timescale(), label + " timescale");
                    boolean isProtected = !c[2].equals("-");
                    // mp4box.js writes hexadecimal digits in lower case and Opus by its entry code; where
                    // it names the entry alone or cannot read it, the codec string says more (checked by
                    // hand against ffprobe's profile and level).
                    String refined = REFINED_CODECS.get(name + " " + track.id());
                    assertEquals(refined != null ? refined : lower(isProtected ? c[4] : c[1]),
                        refined != null ? format.codec() : lower(format.codec()), label + " codec");
                    assertEquals(isProtected ? c[3] : null, format.protectionScheme(), label + " scheme");
                    assertEquals(isProtected, format.isProtected(), label);
                    if (isProtected) {
                        assertEquals(c[2], format.sampleEntry(), label + " original format");
                    }
                    assertEquals("und", format.language(), label);
                    // Every visual and audio entry states its fields, in the table or not.
                    if (s[2].equals("video")) {
                        assertEquals(Integer.parseInt(s[6]), format.width(), label + " width");
                        assertEquals(Integer.parseInt(s[7]), format.height(), label + " height");
                        assertEquals("vide", format.handlerType(), label);
                    }
                    assertFalse(format.sampleEntries().isEmpty(), label);
                    SampleEntry entry = format.trackEntry().orElseThrow();
                    assertEquals(format.codec(), entry.codec(), label);
                    assertEquals(format.width(), entry.width(), label);
                    assertEquals(format.sampleRate(), entry.sampleRate(), label);
                    assertArrayEquals(track.codecData() == null ? new byte[0] : track.codecData(), entry.codecData(),
                        label + " codec bytes");
                    if (s[2].equals("audio")) {
                        assertEquals(name.startsWith("unknown_") ? 3 : Track.TYPE_AUDIO,
                            track.type(), label);
                        assertEquals(Integer.parseInt(s[8]), format.sampleRate(), label + " rate");
                        // MP3 in mp4a: no configuration holds the channels, ffmpeg's entry says 2.
                        int channels = format.codec().equals("mp4a.6B") ? 2 : Integer.parseInt(s[9]);
                        assertEquals(channels, format.channelCount(), label + " channels");
                        assertEquals("soun", format.handlerType(), label);
                    }
                    if (s[2].equals("subtitle")) {
                        assertEquals(Track.TYPE_TEXT, track.type(), label);
                        assertEquals(0, format.width(), label);
                        assertEquals(0, format.sampleRate(), label);
                    }
                }
            }
        }
    }

    @Test
    void theTopLevelFixturesNameAvc1AndMp4a() throws Exception {
        for (Fixtures.Fixture fixture : Fixtures.accepted()) {
            try (Parser parser = Parser.open(fixture.file())) {
                for (Track track : parser.tracks()) {
                    TrackFormat format = track.format().orElseThrow();
                    String label = fixture.name() + " track " + track.id();
                    assertTrue(format.codec().startsWith(track.isVideo() ? "avc1.64" : "mp4a.40.2"), label + " " + format);
                    assertEquals(track.isVideo() ? "avc1" : "mp4a", format.sampleEntry(), label);
                    assertEquals(fixture.streams().get(track.id()).timescale(), format.timescale(), label);
                    assertEquals(track.isVideo() ? 160 : 0, format.width(), label);
                }
            }
        }
    }

    private static final Map<String, String> REFINED_CODECS = Map.of("mp4v 1", "mp4v.20.1", "h263_amr 1",
        "s263.0.10", "av1_empty_config 1", "av01.0.00M.08");

    @Test
    void theBoxesOfTheSampleEntry() throws Exception {
        try (Parser parser = Parser.open(Fixtures.dataDir().resolve("codecs/pasp.mp4"))) {
            TrackFormat format = parser.tracks().get(0).format().orElseThrow();
            assertEquals(Optional.of(new SampleEntry.PixelAspect(4, 3)), format.pixelAspect());
            assertTrue(format.masteringDisplay().isEmpty());
            assertTrue(format.colour().isEmpty());
        }
        try (Parser parser = Parser.open(Fixtures.dataDir().resolve("codecs/hdr10.mp4"))) {
            TrackFormat format = parser.tracks().get(0).format().orElseThrow();
            // As x265 was told: G(13250,34500) B(7500,3000) R(34000,16000) WP(15635,16450) L(10000000,1),
            // MaxCLL 1000, MaxFALL 400; ffmpeg's colr: BT.2020, PQ, BT.2020 non-constant, limited range.
            assertEquals(new SampleEntry.MasteringDisplay(new int[] {13250, 7500, 34000}, new int[] {34500, 3000, 16000},
                15635, 16450, 10000000, 1), format.masteringDisplay().orElseThrow());
            assertEquals(new SampleEntry.ContentLight(1000, 400), format.contentLight().orElseThrow());
            SampleEntry.Colour colour = format.colour().orElseThrow();
            assertEquals("nclx", colour.colourType());
            assertEquals(9, colour.primaries());
            assertEquals(16, colour.transfer());
            assertEquals(9, colour.matrix());
            assertFalse(colour.fullRange());
            assertEquals(0, colour.iccProfile().length);
        }
    }

    @Test
    void twoSampleDescriptions() throws Exception {
        try (Parser parser = Parser.open(Fixtures.dataDir().resolve("codecs/two_entries.mp4"))) {
            Track track = parser.tracks().get(0);
            TrackFormat format = track.format().orElseThrow();
            List<SampleEntry> entries = format.sampleEntries();
            assertEquals(2, entries.size());
            assertEquals(List.of(1, 2), entries.stream().map(SampleEntry::index).toList());
            assertEquals(List.of(96, 64), entries.stream().map(SampleEntry::width).toList());
            assertEquals(List.of(64, 48), entries.stream().map(SampleEntry::height).toList());
            assertEquals(96, format.width(), "the track's format is its first entry's");
            assertArrayEquals(track.codecData(), entries.get(0).codecData());
            assertFalse(Arrays.equals(entries.get(0).codecData(), entries.get(1).codecData()));
            // Five frames of each encoding, in one chunk each.
            List<Integer> indexes = track.frames().stream().map(InternalFrame::sampleDescriptionIndex).toList();
            assertEquals(List.of(1, 1, 1, 1, 1, 2, 2, 2, 2, 2), indexes);
            FrameColumns columns = track.frameColumns();
            for (int i = 0; i < columns.size(); i++) {
                assertEquals(indexes.get(i), columns.sampleDescriptionIndex(i), "frame " + i);
            }
        }
        try (Parser parser = Parser.open(Fixtures.dataDir().resolve("codecs/hevc_hvc1.mp4"))) {
            Track track = parser.tracks().get(0);
            assertTrue(track.frames().stream().allMatch(f -> f.sampleDescriptionIndex() == 1));
            assertEquals(1, track.frameColumns().sampleDescriptionIndex(0));
        }
    }

    @Test
    void theRawNativeAnswersNullWithoutAFormat() throws Exception {
        long h = Parser.MP4ParserInit();
        try {
            assertNull(Parser.GetTrackFormat(h, 1), "a parser without an index");
            Path file = Fixtures.dataDir().resolve("codecs/hevc_hvc1.mp4");
            assertEquals(0, Parser.SetInputRules(h, 1));
            assertEquals(0, Parser.FeedFile(h, file.toString()));
            assertEquals("hvc1.1.6.L30.90", Parser.GetTrackFormat(h, 1).codec());
            assertNull(Parser.GetTrackFormat(h, 2), "an unknown track");
            assertNull(Parser.GetTrackFormat(h, -1), "an unknown track");
        } finally {
            Parser.MP4ParserFree(h);
        }
        assertTrue(Track.unfilled().format().isEmpty(), "the raw natives leave the format out");
    }

    private static String lower(String text) { return text.toLowerCase(Locale.ROOT); }

    private static List<Path> codecFixtures() throws IOException {
        try (Stream<Path> files = Files.list(Fixtures.dataDir().resolve("codecs"))) {
            return files.filter(f -> f.toString().endsWith(".mp4")).sorted().toList();
        }
    }

    private static List<String[]> table(Path file) throws IOException {
        return Files.readAllLines(file).stream().skip(1).filter(l -> !l.isBlank()).map(l -> l.split("\t")).toList();
    }
}
