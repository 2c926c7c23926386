package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.Arrays;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Cut, corrupted and random inputs through every feed mode and every query: whatever the parser answers,
 * the virtual machine survives and no unexpected exception escapes the Java API.
 */
class HostileInputTest {
    private static final long SEED = 0x5EED_F00DL;

    @TempDir Path dir;

    @Test
    void truncationsOfEveryFixture() throws Exception {
        for (Fixtures.Fixture fixture : Fixtures.all()) {
            byte[] bytes = fixture.bytes();
            int step = Math.max(1, bytes.length / 150);
            for (int cut = 0; cut < bytes.length; cut += cut < 600 ? 1 : step) {
                exercise(Arrays.copyOf(bytes, cut), fixture.name() + " cut at " + cut);
            }
        }
    }

    @Test
    void corruptedFixturesAndRandomBytes() throws Exception {
        Random random = new Random(SEED);
        for (Fixtures.Fixture fixture : Fixtures.all()) {
            byte[] original = fixture.bytes();
            for (int round = 0; round < 40; round++) {
                byte[] bytes = original.clone();
                for (int flips = 1 + random.nextInt(8); flips > 0; flips--) {
                    bytes[random.nextInt(Math.min(bytes.length, 4096))] = (byte) random.nextInt();
                }
                exercise(bytes, fixture.name() + " corrupted, round " + round);
            }
        }
        for (int round = 0; round < 200; round++) {
            byte[] bytes = new byte[random.nextInt(4096)];
            random.nextBytes(bytes);
            exercise(bytes, "random, round " + round);
        }
    }

    private void exercise(byte[] bytes, String label) throws Exception {
        Path file = Synthetic.write(dir, "input.mp4", bytes);
        for (FeedMode mode : FeedMode.values()) {
            try (Parser parser = new Parser()) {
                try {
                    mode.feed(parser, file, bytes);
                } catch (Mp4ParserException e) {
                    assertTrue(e.code() < 0, label + " via " + mode + ": " + e.getMessage());
                }
                queryEverything(parser);
            }
        }
    }

    // A failed parse may leave a partial index: all of it must be safe to read.
    private static void queryEverything(Parser parser) {
        parser.info().moofs().forEach(m -> m.trafs().size());
        for (Track track : parser.tracks()) {
            for (InternalFrame frame : track.frames()) {
                try {
                    parser.readFrame(frame);
                } catch (Mp4ParserException e) {
                    // A frame range beyond the input is refused on the Java side.
                }
            }
        }
    }
}
