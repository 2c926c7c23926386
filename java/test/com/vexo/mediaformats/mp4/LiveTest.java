package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.io.PipedInputStream;
import java.io.PipedOutputStream;
import java.io.UncheckedIOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Live input: following a stream fragment by fragment, and refreshing a file that is still written. */
class LiveTest {
    private static final Path FILE = Fixtures.dataDir().resolve("av_many_fragments.mp4");

    /** Where each fragment ends: the header atoms, then each moof with its mdat. */
    private static List<Integer> chunkEnds(byte[] bytes) {
        List<Integer> ends = new ArrayList<>();
        ByteBuffer b = ByteBuffer.wrap(bytes);
        for (int at = 0; bytes.length - at >= 8;) {
            int size = b.getInt(at);
            String type = new String(bytes, at + 4, 4, java.nio.charset.StandardCharsets.US_ASCII);
            at += size;
            if (!type.equals("moof")) {
                ends.add(at);
            }
        }
        return ends;
    }

    private static int moofCount(byte[] bytes) {
        int count = 0;
        ByteBuffer b = ByteBuffer.wrap(bytes);
        for (int at = 0; bytes.length - at >= 8; at += b.getInt(at)) {
            count += new String(bytes, at + 4, 4, java.nio.charset.StandardCharsets.US_ASCII).equals("moof") ? 1 : 0;
        }
        return count;
    }

    private static byte[] bytes() {
        try {
            return Files.readAllBytes(FILE);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private static String describe(InternalFrame f) {
        return f.track().id() + "@" + f.dataOffset() + "+" + f.size() + " dts " + f.dts() + " cts " + f.cts();
    }

    private static List<String> wholeFileFrames(byte[] data, int trackId) throws IOException {
        try (Parser parser = new Parser()) {
            parser.feed(data);
            return parser.frames(trackId).stream().map(LiveTest::describe).collect(Collectors.toList());
        }
    }

    @Test
    void listenerGetsTheFirstFragmentBeforeARealTimeWriterIsDone() throws Exception {
        byte[] data = bytes();
        List<Integer> ends = chunkEnds(data);
        List<String> events = Collections.synchronizedList(new ArrayList<>());
        PipedInputStream in = new PipedInputStream(1 << 16);
        OutputStream out = new PipedOutputStream(in);
        Thread writer = new Thread(() -> {
            try (out) {
                int from = 0;
                for (int end : ends) {
                    out.write(data, from, end - from);
                    out.flush();
                    from = end;
                    Thread.sleep(40);  // a fragment at a time, as an encoder sends them
                }
                events.add("writer done");
            } catch (IOException | InterruptedException e) {
                events.add("writer failed: " + e);
            }
        });
        List<String> video = new ArrayList<>();
        List<String> audio = new ArrayList<>();
        List<Long> indexes = new ArrayList<>();
        try (Parser parser = new Parser()) {
            writer.start();
            boolean ended = parser.follow(in, fragment -> {
                events.add("fragment " + fragment.index());
                indexes.add(fragment.index());
                fragment.frames(1).forEach(f -> video.add(describe(f)));
                fragment.frames(2).forEach(f -> audio.add(describe(f)));
                // Frame bytes are there as soon as the fragment is.
                for (InternalFrame f : fragment.frames(1)) {
                    byte[] got = parser.readFrame(f).array();
                    assertArrayEquals(
                        Arrays.copyOfRange(data, (int) f.dataOffset(), (int) (f.dataOffset() + f.size())), got);
                }
                assertTrue(fragment.start() < fragment.end());
                return true;
            });
            writer.join();
            assertTrue(ended);
            assertEquals(parser.info().moofs().size(), indexes.size());
        }
        assertTrue(events.indexOf("fragment 0") >= 0, events.toString());
        assertTrue(events.indexOf("fragment 0") < events.indexOf("writer done"), events.toString());
        assertEquals(moofCount(data), indexes.size(), "one call per fragment");
        for (int i = 0; i < indexes.size(); ++i) {
            assertEquals(i, indexes.get(i).longValue());
        }
        // Fragment by fragment, the frames are exactly those of one feed of the whole file, in order.
        assertEquals(wholeFileFrames(data, 1), video);
        assertEquals(wholeFileFrames(data, 2), audio);
    }

    @Test
    void listenerStopsFollowing() throws Exception {
        List<Long> seen = new ArrayList<>();
        try (Parser parser = new Parser()) {
            // One byte at a time, so each fragment completes in its own read.
            ByteArrayInputStream in = new ByteArrayInputStream(bytes()) {
                @Override
                public synchronized int read(byte[] b, int off, int len) {
                    return super.read(b, off, Math.min(len, 1));
                }
            };
            boolean ended = parser.follow(in, fragment -> {
                seen.add(fragment.index());
                return seen.size() < 2;
            });
            assertFalse(ended);
            assertEquals(List.of(0L, 1L), seen);
            assertTrue(in.available() > 0, "the rest of the stream is not read");
        }
    }

    @Test
    void aWindowKeepsTheLatestFragmentsAndReleasedFramesFailCleanly() throws Exception {
        byte[] data = bytes();
        List<Fragment> fragments = new ArrayList<>();
        try (Parser parser = new Parser()) {
            // Small reads, so that the window moves while the stream is followed.
            ByteArrayInputStream in = new ByteArrayInputStream(data) {
                @Override
                public synchronized int read(byte[] b, int off, int len) {
                    return super.read(b, off, Math.min(len, 4096));
                }
            };
            assertTrue(parser.follow(in, 2, fragment -> {
                fragments.add(fragment);
                // The index the listener sees holds this fragment's frames, not an older copy.
                List<String> indexed = parser.frames(1).stream().map(LiveTest::describe).collect(Collectors.toList());
                for (InternalFrame f : fragment.frames(1)) {
                    assertTrue(indexed.contains(describe(f)), describe(f));
                }
                assertTrue(indexed.size() < wholeFileFrames(data, 1).size(), "older fragments were dropped");
                return true;
            }));
            assertTrue(fragments.size() > 3);
            assertEquals(2, parser.info().moofs().size());
            InternalFrame early = fragments.get(0).frames(1).get(0);
            Mp4ParserException e = assertThrows(Mp4ParserException.class, () -> parser.readFrame(early));
            assertTrue(e.getMessage().contains("released"), e.getMessage());
            InternalFrame late = fragments.get(fragments.size() - 1).frames(1).get(0);
            assertEquals(late.size(), parser.readFrame(late).remaining());
            long held = fragments.subList(fragments.size() - 2, fragments.size()).stream()
                .mapToLong(f -> f.frames(1).size()).sum();
            assertEquals(held, parser.frames(1).size());
        }
    }

    @Test
    void rawLiveNativesRefuseWhatIsNotThere() throws Exception {
        try (Parser parser = new Parser()) {
            parser.follow(new ByteArrayInputStream(bytes()), f -> true);
            long h = parser.handle();
            long[] held = Parser.GetHeldFragments(h);
            assertEquals(0, held[0]);
            assertEquals(parser.info().moofs().size(), held[1]);
            Track track = parser.track(1).orElseThrow();
            assertNull(Parser.GetFragment(h, -1));
            assertNull(Parser.GetFragment(h, held[1]));
            assertNull(Parser.GetFragmentInfo(h, held[1]));
            assertNull(Parser.GetFragmentFrames(h, held[1], 1, track));
            assertNull(Parser.GetFrameRange(h, 1, 0, (int) track.framesCount() + 1, track));
            assertNull(Parser.GetFrameRange(h, 1, -1, 1, track));
            assertEquals(track.framesCount(), Parser.GetFrameRange(h, 1, 0, (int) track.framesCount(), track).length);
            assertNotEquals(0, Parser.DropFragmentsBefore(h, -1));
            assertNotEquals(0, Parser.ReleaseDataBefore(h, -1));
            assertNotEquals(0, Parser.ReleaseDataBefore(h, Long.MAX_VALUE));
            assertEquals(0, Parser.DropFragmentsBefore(h, held[1]));
            assertEquals(0, Parser.GetHeldFragments(h)[1]);
            Track emptied = new Track();
            assertTrue(Parser.GetTrack(h, 1, false, emptied));
            assertEquals(0, emptied.framesCount());
        }
    }

    @Test
    void refreshIndexesWhatWasAppendedToAFile(@TempDir Path dir) throws Exception {
        byte[] data = bytes();
        List<Integer> ends = chunkEnds(data);
        Path file = dir.resolve("growing.mp4");
        Files.write(file, Arrays.copyOf(data, ends.get(2)));
        try (Parser parser = new Parser()) {
            parser.feed(file);
            long before = parser.frames(1).size();  // and kept by the parser until the index changes
            Files.write(file, Arrays.copyOfRange(data, ends.get(2), ends.get(4)), StandardOpenOption.APPEND);
            Update update = parser.refresh();
            assertEquals(1, update.firstFragment());
            assertEquals(2, update.fragmentCount());
            List<String> all = wholeFileFrames(Arrays.copyOf(data, ends.get(4)), 1);
            assertEquals(all.subList((int) before, all.size()),
                update.frames(1).stream().map(LiveTest::describe).collect(Collectors.toList()));
            assertEquals(all.size(), parser.frames(1).size());
            assertEquals(0, parser.refresh().fragmentCount());
            // A file that shrinks fails for good.
            try (FileChannel channel = FileChannel.open(file, StandardOpenOption.WRITE)) {
                channel.truncate(ends.get(1));
            }
            assertThrows(Mp4ParserException.class, parser::refresh);
            assertThrows(Mp4ParserException.class, parser::refresh);
        }
    }
}
