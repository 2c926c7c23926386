package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** A parser inside a service: other threads, files that change, inputs over 2 GiB. */
class ServiceTest {
    @Test
    void closeFromAnotherThreadEndsAFollowAndQueriesAnswerMeanwhile() {
        ChildJvm.Result r = ChildJvm.run(ServiceProbe.class, "follow-close").assertClean("follow-close");
        assertEquals("follow-close ok", r.stdout().trim());
    }

    @Test
    void aFeedFromAnotherThreadEndsAFollow() {
        ChildJvm.Result r = ChildJvm.run(ServiceProbe.class, "follow-refeed").assertClean("follow-refeed");
        assertEquals("follow-refeed ok", r.stdout().trim());
    }

    @Test
    void aStreamOverTwoGibibytesIsReadBack() {
        // The library keeps its own copy of the stream: the heap needs room for one frame only.
        ChildJvm.Result r = ChildJvm.run(ChildJvm.testClassPath(), List.of("-Xmx256m"), ServiceProbe.class,
            "large-stream").assertClean("large-stream");
        assertEquals("large-stream ok", r.stdout().trim());
    }

    @Test
    void aFailedRefreshOfAShrunkFileKeepsTheEarlierIndex(@TempDir Path dir) throws Exception {
        Mp4Builder builder = new Mp4Builder().track(1, true, 90000).track(2, false, 48000);
        for (int i = 0; i < 3; i++) {
            builder.fragment(Mp4Builder.run(1, 90000L * i, 25, 3600, 200, 10),
                Mp4Builder.run(2, 48000L * i, 47, 1024, 20, 1));
        }
        byte[] data = builder.build();
        List<Integer> ends = ServiceProbe.fragmentEnds(data);
        Path file = dir.resolve("growing.mp4");
        Files.write(file, Arrays.copyOf(data, ends.get(2)));
        try (Parser parser = new Parser()) {
            parser.feed(file);
            List<Track> before = parser.tracks();
            try (FileChannel channel = FileChannel.open(file, StandardOpenOption.WRITE)) {
                channel.truncate(ends.get(1));
            }
            assertThrows(Mp4ParserException.class, parser::refresh);
            assertArrayEquals(new int[] {1, 2}, parser.trackIds());
            assertEquals(before, parser.tracks());
            assertEquals(50, parser.frames(1).size());
            assertThrows(Mp4ParserException.class, parser::refresh, "the failure is for good");
            assertEquals(before, parser.tracks());
            // A frame still in the file reads; one past its new end fails cleanly.
            InternalFrame early = parser.frames(1).get(0);
            assertEquals(early.size(), parser.readFrame(early).remaining());
            assertThrows(Mp4ParserException.class, () -> parser.readFrame(parser.frames(1).get(49)));
        }
    }

    @Test
    void aFrameOfAnotherParserIsRefused() throws Exception {
        byte[] input = Synthetic.twoTracks();
        try (Parser one = new Parser(); Parser other = new Parser()) {
            one.feed(input);
            other.feed(input);
            InternalFrame foreign = other.frames(1).get(0);
            assertThrows(IllegalArgumentException.class, () -> one.readFrame(foreign));
            assertThrows(IllegalArgumentException.class, () -> one.readFrame(foreign, ByteBuffer.allocate(1 << 16)));
            // The same frame of its own parser reads, and a frame a raw caller filled is read at its offsets.
            InternalFrame own = one.frames(1).get(0);
            assertEquals(own.size(), one.readFrame(own).remaining());
            InternalFrame raw = InternalFrame.unfilled();
            assertEquals(true, Parser.GetFrame(other.handle(), 1, 0, Track.unfilled(), raw));
            assertEquals(own.size(), one.readFrame(raw).remaining());
        }
    }
}
