package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.vexo.mediaformats.mp4.Fixtures.Fixture;
import com.vexo.mediaformats.mp4.Fixtures.RefFrame;
import com.vexo.mediaformats.mp4.info.FieldReader;
import com.vexo.mediaformats.mp4.info.FragmentRewriter;
import com.vexo.mediaformats.mp4.info.Info;
import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.security.MessageDigest;
import java.time.Duration;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.function.Consumer;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The in-place timing rewriter against a second implementation: tests/data/javamodel holds the SHA-256 of
 * av_90000_48000.mp4 shifted by 10 s and renumbered from 1001 by shift-fragments.py, and ffprobe's packets
 * of that file.
 */
class FragmentRewriterTest {
    private static final String SHIFTED = "javamodel/av_90000_48000.shifted";

    @TempDir Path dir;

    @Test
    void aFileRewrittenInPlaceIsTheReferenceFileByteForByte() throws Exception {
        Path file = Files.copy(fixture("av_90000_48000").file(), dir.resolve("shifted.mp4"));
        Info info;
        try (Parser parser = Parser.open(file)) {
            info = parser.info();
        }
        int written;
        try (
            FileChannel channel = FileChannel.open(file, StandardOpenOption.READ, StandardOpenOption.WRITE)) {
            written = FragmentRewriter.of(info)
                          .shiftDecodeTimes(Duration.ofSeconds(10))
                          .renumberFrom(1001)
                          .apply(channel);
        }
        assertEquals(5 * 3, written, "5 sequence numbers and 10 base decode times");
        String want = Files.readString(Fixtures.dataDir().resolve(SHIFTED + ".sha256")).trim();
        assertEquals(want, sha256(Files.readAllBytes(file)));

        // What ffprobe read from the same bytes is what the parser now indexes.
        Map<Integer, List<RefFrame>> reference = new Fixture(SHIFTED, file, 0).frames();
        try (Parser parser = Parser.open(file)) {
            for (Track track : parser.tracks()) {
                List<RefFrame> ref = reference.get(track.id());
                assertEquals(ref.size(), track.frames().size());
                for (int i = 0; i < ref.size(); i++) {
                    assertEquals(
                        ref.get(i).dts(), track.frames().get(i).dts(), "track " + track.id() + " frame " + i);
                    assertEquals(ref.get(i).offset(), track.frames().get(i).dataOffset());
                }
            }
            for (int i = 0; i < parser.info().moofs().size(); i++) {
                assertEquals(1001 + i, parser.info().moofs().get(i).sequenceNumber(parser.fieldReader()));
            }
            assertEquals(info, parser.info(), "no position moved");
        }

        byte[] array = fixture("av_90000_48000").bytes();
        FragmentRewriter.of(info)
            .shiftDecodeTimes(1, 900000)
            .shiftDecodeTimes(2, 480000)
            .renumberFrom(1001)
            .apply(array);
        assertArrayEquals(Files.readAllBytes(file), array, "ticks per track and a time give the same bytes");
    }

    @Test
    void perTrackShiftsWinAndUnshiftedTracksStay() throws Exception {
        Fixture fixture = fixture("av_15360_44100");
        byte[] bytes = fixture.bytes();
        Info info = info(bytes);
        FragmentRewriter.of(info).shiftDecodeTimes(5).shiftDecodeTimes(2, 0).apply(bytes);
        try (Parser parser = new Parser()) {
            parser.feed(bytes);
            for (Map.Entry<Integer, List<RefFrame>> e : fixture.frames().entrySet()) {
                long shift = e.getKey() == 1 ? 5 : 0;
                List<InternalFrame> frames = parser.frames(e.getKey());
                for (int i = 0; i < frames.size(); i++) {
                    assertEquals(e.getValue().get(i).dts() + shift, frames.get(i).dts());
                }
            }
            assertEquals(
                1, parser.info().moofs().get(0).sequenceNumber(FieldReader.of(bytes)), "not renumbered");
        }
    }

    @Test
    void refusedRewritesLeaveTheInputUntouched() throws Exception {
        byte[] av = fixture("av_90000_48000").bytes();
        byte[] other = fixture("av_15360_44100").bytes();
        Info avInfo = info(av);
        Info otherInfo = info(other);
        record Case(String name, Class<? extends Throwable> error, byte[] input,
            Consumer<FragmentRewriter> setup, Info info) {}
        List<Case> cases = List.of(
            new Case("below zero", IllegalArgumentException.class, av, r -> r.shiftDecodeTimes(-1), avInfo),
            new Case("one track below zero", IllegalArgumentException.class, av,
                r -> r.shiftDecodeTimes(2, -1), avInfo),
            new Case("64-bit overflow", IllegalArgumentException.class, av,
                r -> r.shiftDecodeTimes(Long.MAX_VALUE), avInfo),
            new Case("sequence past 32 bits", IllegalArgumentException.class, av,
                r -> r.renumberFrom(0xFFFFFFFEL), avInfo),
            new Case("not whole ticks at 44.1 kHz", IllegalArgumentException.class, other,
                r -> r.shiftDecodeTimes(Duration.ofMillis(1)), otherInfo),
            new Case("positions of another file", IOException.class, av,
                r -> r.shiftDecodeTimes(7).renumberFrom(3), otherInfo),
            new Case("array shorter than the positions", IOException.class, java.util.Arrays.copyOf(av, 3000),
                r -> r.renumberFrom(1), avInfo));
        for (Case c : cases) {
            byte[] input = c.input().clone();
            FragmentRewriter rewriter = FragmentRewriter.of(c.info());
            c.setup().accept(rewriter);
            assertThrows(c.error(), () -> rewriter.apply(input), c.name());
            assertArrayEquals(c.input(), input, c.name());
        }
        assertThrows(IllegalArgumentException.class, () -> FragmentRewriter.of(avInfo).renumberFrom(-1));
    }

    @Test
    void aVersion0TfdtTakesShiftsThatFit32Bits() throws Exception {
        byte[] input = new Mp4Builder()
                           .track(1, true, 90000)
                           .narrowTfdt()
                           .fragment(Mp4Builder.run(1, 0, 3, 3000, 10, 3))
                           .fragment(Mp4Builder.run(1, 0xFFFFD000L, 3, 3000, 10, 3))
                           .build();
        Info info = info(input);
        assertEquals(4, info.moofs().get(1).traf(1).get().tfdtBaseMediaDecodeTime().size());
        byte[] refused = input.clone();
        assertThrows(IllegalArgumentException.class,
            () -> FragmentRewriter.of(info).shiftDecodeTimes(0x3000).apply(refused), "past 2^32");
        assertArrayEquals(input, refused);
        FragmentRewriter.of(info).shiftDecodeTimes(0x2FFF).apply(input);
        try (Parser parser = new Parser()) {
            parser.feed(input);
            List<InternalFrame> frames = parser.frames(1);
            assertEquals(0x2FFF, frames.get(0).dts());
            assertEquals(
                0xFFFFFFFFL, info.moofs().get(1).traf(1).get().baseMediaDecodeTime(FieldReader.of(input)));
            assertEquals(0xFFFFFFFFL, frames.get(3).dts());
        }
    }

    private static Info info(byte[] bytes) throws Exception {
        try (Parser parser = new Parser()) {
            parser.feed(bytes);
            return parser.info();
        }
    }

    private static Fixture fixture(String name) {
        return Fixtures.all().stream().filter(f -> f.name().equals(name)).findFirst().orElseThrow();
    }

    private static String sha256(byte[] bytes) throws Exception {
        return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(bytes));
    }
}
