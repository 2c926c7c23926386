package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vexo.mediaformats.mp4.Fixtures.Fixture;
import com.vexo.mediaformats.mp4.Fixtures.RefFrame;
import com.vexo.mediaformats.mp4.info.FieldReader;
import com.vexo.mediaformats.mp4.info.Info;
import com.vexo.mediaformats.mp4.info.MOOF;
import com.vexo.mediaformats.mp4.info.TRAF;
import com.vexo.mediaformats.mp4.info.TRAK;
import java.io.ByteArrayInputStream;
import java.lang.reflect.Array;
import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.StandardOpenOption;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collection;
import java.util.IdentityHashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;

/** Frame and track times, value semantics, lookups and field values, on the committed fixtures. */
class DataModelTest {
    @Test
    void framesCarryPresentationTimesAndKeysOfTheReference() throws Exception {
        for (Fixture fixture : Fixtures.accepted()) {
            Map<Integer, List<RefFrame>> reference = fixture.frames();
            try (Parser parser = Parser.open(fixture.file())) {
                for (Track track : parser.tracks()) {
                    String label = fixture.name() + " track " + track.id();
                    List<RefFrame> expected = reference.get(track.id());
                    long timescale = fixture.streams().get(track.id()).timescale();
                    assertEquals(timescale, track.timescale(), label);
                    assertEquals(
                        expected.stream().mapToLong(RefFrame::duration).sum(), track.duration(), label);
                    assertEquals(
                        (double) track.duration() / timescale, track.durationSeconds(), 1e-12, label);
                    for (int i = 0; i < expected.size(); i++) {
                        RefFrame ref = expected.get(i);
                        InternalFrame frame = track.frames().get(i);
                        assertEquals(ref.dts() + ref.cts(), frame.pts(), label + " frame " + i);
                        assertEquals(ref.key(), frame.isSync(), label + " frame " + i);
                        assertEquals(track.id(), frame.trackId(), label);
                        assertEquals((double) ref.dts() / timescale, frame.dtsSeconds(), 1e-12, label);
                        assertEquals(
                            (double) (ref.dts() + ref.cts()) / timescale, frame.ptsSeconds(), 1e-12, label);
                        assertEquals(
                            (double) ref.duration() / timescale, frame.durationSeconds(), 1e-12, label);
                    }
                }
            }
        }
    }

    @Test
    void equalInputsGiveEqualValuesWhateverTheFeed() throws Exception {
        Fixture fixture = fixture("av_90000_48000");
        try (Parser byPath = Parser.open(fixture.file()); Parser byStream = new Parser()) {
            byStream.feed(new ByteArrayInputStream(fixture.bytes()), 777);
            List<Track> a = byPath.tracks();
            List<Track> b = byStream.tracks();
            assertEquals(a, b);
            assertEquals(a.hashCode(), b.hashCode());
            assertEquals(byPath.info(), byStream.info());
            assertEquals(byPath.info().hashCode(), byStream.info().hashCode());
            assertEquals(a.get(0).frames().get(3), b.get(0).frames().get(3));
            assertEquals(a.get(0).frames().get(3).hashCode(), b.get(0).frames().get(3).hashCode());

            assertNotEquals(a.get(0), a.get(1));
            assertNotEquals(a.get(0).frames().get(0), a.get(0).frames().get(1));
            assertNotEquals(byPath.info().moofs().get(0), byPath.info().moofs().get(1));
            try (Parser other = Parser.open(fixture("av_15360_44100").file())) {
                assertNotEquals(byPath.info(), other.info());
                assertNotEquals(a.get(1), other.tracks().get(1));
            }
        }
    }

    @Test
    void noObjectGraphLoopsBackOnItself() throws Exception {
        // What a reflective serialiser walks: every non-static, non-transient field, and the elements of
        // arrays, collections and maps.
        try (Parser parser = Parser.open(fixture("video_bframes").file())) {
            Track track = parser.tracks().get(0);
            assertAcyclic(track, new IdentityHashMap<>(), "track");
            assertAcyclic(track.frames().get(0), new IdentityHashMap<>(), "frame");
            assertAcyclic(parser.info(), new IdentityHashMap<>(), "info");
            String text = track.frames().get(1).toString();
            assertTrue(text.contains("pts=") && text.contains("track=1"), text);
            assertTrue(track.toString().contains("timescale=15360"), track.toString());
        }
    }

    @Test
    void keyFrameAtOrBeforeMatchesAScanOfTheReference() throws Exception {
        for (String name : List.of("video_bframes", "av_15360_44100", "av_many_fragments")) {
            Fixture fixture = fixture(name);
            try (Parser parser = Parser.open(fixture.file())) {
                for (Track track : parser.tracks()) {
                    List<RefFrame> ref = fixture.frames().get(track.id());
                    // The times are on the movie's timeline: the edit list moves every frame alike.
                    long offset = track.format().orElseThrow().timelineOffset();
                    List<Long> times = new ArrayList<>(List.of(-1L, 0L, Long.MAX_VALUE, Long.MIN_VALUE));
                    for (RefFrame f : ref) {
                        long pts = f.dts() + f.cts() + offset;
                        times.addAll(List.of(pts - 1, pts, pts + 1));
                    }
                    Optional<RefFrame> firstKey =
                        ref.stream()
                            .filter(RefFrame::key)
                            .reduce((x, y) -> x.dts() + x.cts() <= y.dts() + y.cts() ? x : y);
                    for (long time : times) {
                        // Before the first key frame presents, decoding starts at it all the same.
                        Optional<RefFrame> want =
                            ref.stream()
                                .filter(f -> f.key() && f.dts() + f.cts() + offset <= time)
                                .reduce((x, y) -> x.dts() + x.cts() > y.dts() + y.cts() ? x : y)
                                .or(() -> firstKey);
                        Optional<InternalFrame> got = track.keyFrameAtOrBefore(time);
                        assertEquals(want.map(RefFrame::offset), got.map(InternalFrame::dataOffset),
                            name + " track " + track.id() + " at " + time);
                    }
                }
                Track video = parser.track(1).get();
                InternalFrame atHalf = video.keyFrameAtOrBefore(Duration.ofMillis(500)).get();
                assertEquals(atHalf, video.keyFrameAtOrBefore(video.timescale() / 2).get(), name);
                assertTrue(atHalf.isSync() && atHalf.ptsSeconds() <= 0.5, name);
            }
        }
    }

    @Test
    void keyFramesPresentedOutOfDecodeOrderAreStillFound() throws Exception {
        // Decode order: key (pts 9000), delta (pts 3000), key (pts 6000), delta (pts 12000), key (pts 15000).
        List<Mp4Builder.Sample> samples = List.of(new Mp4Builder.Sample(3000, 10, 0x02000000L, 9000),
            new Mp4Builder.Sample(3000, 10, 0x01010000L, 0), new Mp4Builder.Sample(3000, 10, 0x02000000L, 0),
            new Mp4Builder.Sample(3000, 10, 0x01010000L, 3000),
            new Mp4Builder.Sample(3000, 10, 0x02000000L, 3000));
        byte[] input =
            new Mp4Builder().track(1, true, 90000).fragment(new Mp4Builder.Run(1, 0, samples)).build();
        try (Parser parser = new Parser()) {
            parser.feed(input);
            Track track = parser.track(1).get();
            long[][] cases = {{Long.MIN_VALUE, 6000}, {5999, 6000}, {6000, 6000}, {8999, 6000}, {9000, 9000},
                {14999, 9000}, {15000, 15000}};
            for (long[] c : cases) {
                assertEquals(
                    Optional.of(c[1]), track.keyFrameAtOrBefore(c[0]).map(InternalFrame::pts), "at " + c[0]);
            }
        }
    }

    @Test
    void framesBetweenDecodeTimesMatchesAScanOfTheReference() throws Exception {
        Fixture fixture = fixture("av_15360_44100");
        try (Parser parser = Parser.open(fixture.file())) {
            for (Track track : parser.tracks()) {
                List<RefFrame> ref = fixture.frames().get(track.id());
                long end = ref.get(ref.size() - 1).dts();
                long[][] ranges = {{0, 1}, {0, end}, {0, end + 1}, {-5, 3}, {end / 3, end / 2},
                    {end / 2, end / 3}, {ref.get(4).dts(), ref.get(9).dts()},
                    {ref.get(4).dts() + 1, ref.get(9).dts() + 1}, {end + 1, Long.MAX_VALUE},
                    {Long.MIN_VALUE, Long.MAX_VALUE}};
                for (long[] r : ranges) {
                    List<Long> want = ref.stream()
                                          .filter(f -> f.dts() >= r[0] && f.dts() < r[1])
                                          .map(RefFrame::offset)
                                          .collect(Collectors.toList());
                    List<Long> got = track.framesBetweenDecodeTimes(r[0], r[1])
                                         .stream()
                                         .map(InternalFrame::dataOffset)
                                         .collect(Collectors.toList());
                    assertEquals(want, got, "track " + track.id() + " [" + r[0] + ", " + r[1] + ")");
                }
                assertEquals(track.framesBetweenDecodeTimes(0, track.timescale() / 4),
                    track.framesBetweenDecodeTimes(Duration.ZERO, Duration.ofMillis(250)));
            }
        }
    }

    @Test
    void intKeyedHelpersFindWhatTheLongMapsHold() throws Exception {
        try (Parser parser = Parser.open(fixture("av_many_fragments").file())) {
            Info info = parser.info();
            assertArrayEquals(parser.trackIds(), info.moov().trackIds());
            for (Track track : parser.tracks()) {
                TRAK trak = info.moov().track(track.id()).get();
                assertEquals(track.id(), trak.id());
                assertEquals(trak, info.moov().tracks().get(trak.trackID()));
                assertEquals(trak, info.moov().tracks().get(track.id()), "an Integer key finds the track");
                assertTrue(info.moov().tracks().containsKey(track.id()));
                for (MOOF moof : info.moofs()) {
                    assertEquals(track.id(), moof.traf(track.id()).get().id());
                    assertEquals(moof.traf(track.id()).get(), moof.trafs().get(track.id()));
                }
            }
            assertFalse(info.moov().track(7).isPresent());
            assertEquals(null, info.moov().tracks().get(7));
            assertEquals(null, info.moov().tracks().get("1"));
            assertFalse(info.moov().tracks().containsKey((short) 1));
            assertThrows(UnsupportedOperationException.class, () -> info.moov().tracks().remove(1L));
            assertThrows(UnsupportedOperationException.class,
                () -> info.moofs().get(0).trafs().entrySet().iterator().next().setValue(null));
            assertFalse(info.moofs().get(0).traf(-1).isPresent());
        }
        int id = 0x80000001;
        byte[] input =
            new Mp4Builder().track(id, true, 90000).fragment(Mp4Builder.run(id, 0, 3, 3000, 10, 3)).build();
        try (Parser parser = new Parser()) {
            parser.feed(input);
            Track track = parser.track(id).get();
            assertEquals(0x80000001L, parser.info().moov().track(track.id()).get().trackID());
            assertEquals(0x80000001L, parser.info().moov().tracks().get(track.id()).trackID());
            assertEquals(0x80000001L, parser.info().moofs().get(0).traf(track.id()).get().trackID());
            assertArrayEquals(new int[] {id}, parser.info().moov().trackIds());
        }
    }

    @Test
    void timingFieldValuesMatchTheReference() throws Exception {
        for (Fixture fixture : Fixtures.accepted()) {
            byte[] bytes = fixture.bytes();
            try (Parser parser = Parser.open(fixture.file());
                 FileChannel channel = FileChannel.open(fixture.file(), StandardOpenOption.READ)) {
                Info info = parser.info();
                List<FieldReader> readers = List.of(parser.fieldReader(), FieldReader.of(bytes),
                    FieldReader.of(ByteBuffer.wrap(bytes).position(10).limit(20)), FieldReader.of(channel));
                for (FieldReader in : readers) {
                    String label = fixture.name() + " " + in;
                    for (TRAK trak : info.moov().tracks().values()) {
                        List<RefFrame> ref = fixture.frames().get(trak.id());
                        assertEquals(fixture.streams().get(trak.id()).timescale(),
                            trak.mdhd().timescaleValue(in), label);
                        assertThrows(IllegalStateException.class, () -> trak.tkhd().timescaleValue(in));
                        assertEquals(0, trak.mdhd().durationValue(in),
                            label + ": fragmented files leave it to the fragments");
                        long expected = ref.get(0).dts();
                        int seen = 0;
                        for (MOOF moof : info.moofs()) {
                            Optional<TRAF> traf = moof.traf(trak.id());
                            if (traf.isPresent()) {
                                long tfdt = traf.get().baseMediaDecodeTime(in);
                                assertEquals(expected, tfdt, label + " track " + trak.id());
                                assertTrue(ref.stream().anyMatch(f -> f.dts() == tfdt), label);
                                expected += traf.get().duration();
                                seen++;
                            }
                        }
                        assertTrue(seen > 0, label);
                    }
                    for (int i = 0; i < info.moofs().size(); i++) {
                        assertEquals(i + 1, info.moofs().get(i).sequenceNumber(in), label + " moof " + i);
                    }
                    assertTrue(info.moov().mvhd().timescaleValue(in) > 0, label);
                }
            }
        }
    }

    @Test
    void fieldReaderOfAParserFailsOnceTheInputChanged() throws Exception {
        try (Parser parser = Parser.open(fixture("audio_only").file())) {
            FieldReader reader = parser.fieldReader();
            Info info = parser.info();
            assertEquals(44100, info.moov().track(1).get().mdhd().timescaleValue(reader));
            assertThrows(
                java.io.IOException.class, () -> reader.read(fixture("audio_only").bytes().length - 2, 4));
            parser.feed(fixture("video_bframes").bytes());
            assertThrows(java.io.IOException.class, () -> info.moov().mvhd().timescaleValue(reader));
        }
    }

    @Test
    void aTrackWithoutFramesStillKnowsItsTimescale() throws Exception {
        // A run of no samples: the track exists in every fragment but has no frame.
        byte[] input =
            new Mp4Builder()
                .track(1, true, 90000)
                .track(2, false, 44100)
                .fragment(Mp4Builder.run(1, 0, 3, 3000, 10, 3), Mp4Builder.run(2, 0, 0, 1024, 20, 1))
                .build();
        try (Parser parser = new Parser()) {
            parser.feed(input);
            Track empty = parser.track(2).orElseThrow();
            assertFalse(empty.hasFrames());
            assertEquals(44100, empty.timescale());
            assertEquals(0, empty.duration());
            assertFalse(empty.keyFrameAtOrBefore(Long.MAX_VALUE).isPresent());
            assertEquals(List.of(), empty.framesBetween(Long.MIN_VALUE, Long.MAX_VALUE));
            assertEquals(List.of(), empty.framesBetweenDecodeTimes(Long.MIN_VALUE, Long.MAX_VALUE));
            assertFalse(empty.keyFrameAtOrBeforeDecodeTime(Long.MAX_VALUE).isPresent());
            Track raw = Track.unfilled();
            assertEquals(0, raw.timescale());
            assertThrows(IllegalStateException.class, () -> raw.ticks(Duration.ofSeconds(1)));
        }
    }

    private static Fixture fixture(String name) {
        return Fixtures.all().stream().filter(f -> f.name().equals(name)).findFirst().orElseThrow();
    }

    private static void assertAcyclic(Object node, IdentityHashMap<Object, Boolean> path, String where)
        throws IllegalAccessException {
        if (node == null || node instanceof String || node instanceof Number || node instanceof Boolean
            || node.getClass().isPrimitive()
            || node.getClass().getComponentType() != null
                && node.getClass().getComponentType().isPrimitive()) {
            return;
        }
        if (path.containsKey(node)) {
            throw new AssertionError("the object graph loops back at " + where);
        }
        path.put(node, true);
        if (node.getClass().isArray()) {
            for (int i = 0; i < Array.getLength(node); i++) {
                assertAcyclic(Array.get(node, i), path, where + "[" + i + "]");
            }
        } else if (node instanceof Collection) {
            int i = 0;
            for (Object element : (Collection<?>) node) {
                assertAcyclic(element, path, where + "[" + i++ + "]");
            }
        } else if (node instanceof Map) {
            for (Map.Entry<?, ?> e : ((Map<?, ?>) node).entrySet()) {
                assertAcyclic(e.getValue(), path, where + "[" + e.getKey() + "]");
            }
        } else {
            for (Field field : node.getClass().getDeclaredFields()) {
                if ((field.getModifiers() & (Modifier.STATIC | Modifier.TRANSIENT)) == 0) {
                    field.setAccessible(true);
                    assertAcyclic(field.get(node), path, where + "." + field.getName());
                }
            }
        }
        path.remove(node);
    }
}
