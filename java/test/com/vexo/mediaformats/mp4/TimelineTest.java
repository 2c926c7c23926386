package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;

/** The movie timeline: edit lists applied to the frames, checked against ffprobe's presentation times. */
class TimelineTest {
    private static final List<String> FIXTURES =
        List.of("bframes_edit", "aac_priming", "empty_edit", "several_edits");

    private static Path data(String file) { return Fixtures.dataDir().resolve("timeline").resolve(file); }

    /** The rows of a reference table after its header line, split at tabs. */
    private static List<String[]> rows(String file) throws IOException {
        return Files.readAllLines(data(file))
            .stream()
            .skip(1)
            .filter(l -> !l.isBlank())
            .map(l -> l.split("\t"))
            .toList();
    }

    /** ffprobe's presentation time (edit list applied) of every packet, by track ID and offset. */
    private static Map<Integer, Map<Long, Long>> ffprobePts(String name) throws IOException {
        Map<Integer, Integer> trackOfStream = new HashMap<>();
        for (String[] row : rows(name + ".streams.tsv")) {
            trackOfStream.put(Integer.parseInt(row[0]), Integer.parseInt(row[1]));
        }
        Map<Integer, Map<Long, Long>> pts = new HashMap<>();
        for (String[] row : rows(name + ".pts.tsv")) {
            pts.computeIfAbsent(trackOfStream.get(Integer.parseInt(row[0])), k -> new HashMap<>())
                .put(Long.parseLong(row[1]), Long.parseLong(row[2]));
        }
        return pts;
    }

    @Test
    void presentationTimesAreFfprobes() throws Exception {
        for (String name : FIXTURES) {
            Map<Integer, Map<Long, Long>> want = ffprobePts(name);
            try (Parser parser = Parser.open(data(name + ".mp4"))) {
                for (Track track : parser.tracks()) {
                    Map<Long, Long> ref = want.get(track.id());
                    assertEquals(ref.size(), track.frames().size(), name + " track " + track.id());
                    for (InternalFrame f : track.frames()) {
                        assertEquals(ref.get(f.dataOffset()), f.presentationTime(),
                            name + " track " + track.id() + " frame at " + f.dataOffset());
                    }
                    // Seeking to the start answers a key frame: for video the first one, which presents at 0
                    // once the B-frame edit is applied, or later in a delayed track; for AAC the frame at 0,
                    // after the priming one.
                    InternalFrame start = track.keyFrameAtOrBefore(Duration.ZERO).orElseThrow();
                    int startIndex = track.isVideo() || track.format().get().presentationDelay() > 0 ? 0 : 1;
                    assertEquals(track.frames().get(startIndex), start, name + " track " + track.id());
                }
            }
        }
    }

    @Test
    void lookupsOnThePresentationTimelineMatchAScan() throws Exception {
        for (String name : FIXTURES) {
            try (Parser parser = Parser.open(data(name + ".mp4"))) {
                for (Track track : parser.tracks()) {
                    List<InternalFrame> frames = track.frames();
                    List<Long> times = new ArrayList<>(List.of(Long.MIN_VALUE, -1L, 0L, Long.MAX_VALUE));
                    for (InternalFrame f : frames) {
                        times.addAll(List.of(
                            f.presentationTime() - 1, f.presentationTime(), f.presentationTime() + 1));
                    }
                    String label = name + " track " + track.id();
                    for (long time : times) {
                        Optional<InternalFrame> key =
                            frames.stream()
                                .filter(f -> f.isSync() && f.presentationTime() <= time)
                                .reduce((x, y) -> y.presentationTime() >= x.presentationTime() ? y : x);
                        Optional<InternalFrame> firstKey =
                            frames.stream().filter(InternalFrame::isSync).findFirst();
                        assertEquals(
                            key.or(() -> firstKey), track.keyFrameAtOrBefore(time), label + " at " + time);
                        Optional<InternalFrame> decoded =
                            frames.stream().filter(f -> f.isSync() && f.dts() <= time).reduce((x, y) -> y);
                        assertEquals(
                            decoded, track.keyFrameAtOrBeforeDecodeTime(time), label + " dts " + time);
                    }
                    for (int i = 0; i + 1 < times.size(); i += 3) {
                        long from = times.get(i);
                        long to = times.get(times.size() - 1 - i);
                        List<InternalFrame> want =
                            frames.stream()
                                .filter(f -> f.presentationTime() >= from && f.presentationTime() < to)
                                .collect(Collectors.toList());
                        assertEquals(
                            want, track.framesBetween(from, to), label + " [" + from + ", " + to + ")");
                        List<InternalFrame> decoded = frames.stream()
                                                          .filter(f -> f.dts() >= from && f.dts() < to)
                                                          .collect(Collectors.toList());
                        assertEquals(decoded, track.framesBetweenDecodeTimes(from, to),
                            label + " dts [" + from + ", " + to + ")");
                    }
                    assertEquals(track.framesBetween(0, track.timescale() / 5),
                        track.framesBetween(Duration.ZERO, Duration.ofMillis(200)), label);
                }
            }
        }
    }

    private record WantEdit(long segmentDuration, long mediaTime) {}

    @Test
    void editsAreListedWhole() throws Exception {
        // ffmpeg writes a movie timescale of 1000; several_edits delays both tracks by 0.2 s, the AAC
        // track's empty edit shortened by its priming (1024 samples at 48 kHz).
        record Case(String name, int trackId, List<WantEdit> edits, long mediaTime, long delay) {}
        List<Case> cases = List.of(new Case("bframes_edit", 1, List.of(new WantEdit(500, 1024)), 1024, 0),
            new Case("aac_priming", 1, List.of(new WantEdit(300, 1024)), 1024, 0),
            new Case("empty_edit", 1, List.of(new WantEdit(500, -1), new WantEdit(400, 0)), 0, 6400),
            new Case("several_edits", 1, List.of(new WantEdit(200, -1), new WantEdit(500, 1024)), 1024, 3072),
            new Case("several_edits", 2, List.of(new WantEdit(178, -1), new WantEdit(522, 0)), 0, 8544));
        for (Case c : cases) {
            try (Parser parser = Parser.open(data(c.name() + ".mp4"))) {
                TrackFormat format = parser.track(c.trackId()).orElseThrow().format().orElseThrow();
                String label = c.name() + " track " + c.trackId();
                assertEquals(1000, format.movieTimescale(), label);
                assertEquals(c.edits(),
                    format.edits()
                        .stream()
                        .map(e -> new WantEdit(e.segmentDuration(), e.mediaTime()))
                        .toList(),
                    label);
                assertTrue(format.edits().stream().allMatch(e -> e.mediaRate() == 0x10000 && e.rate() == 1.0),
                    label);
                assertEquals(c.edits().get(0).mediaTime() < 0, format.edits().get(0).isEmpty(), label);
                assertEquals(c.mediaTime(), format.editMediaTime(), label);
                assertEquals(c.delay(), format.presentationDelay(), label);
                assertEquals(c.delay() - c.mediaTime(), format.timelineOffset(), label);
            }
        }
    }
}
