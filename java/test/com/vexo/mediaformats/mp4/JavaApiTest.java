package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.util.List;
import org.junit.jupiter.api.Test;

/** The friendly layer where it adds behaviour of its own over the natives. */
class JavaApiTest {
    @Test
    void failingStreamLeavesTheParserUsable() throws Exception {
        byte[] input = Synthetic.twoTracks();
        InputStream broken = new InputStream() {
            private int left = 100;

            @Override
            public int read() throws IOException {
                if (left == 0) {
                    throw new IOException("gone");
                }
                left--;
                return 0;
            }
        };
        try (Parser parser = new Parser()) {
            parser.feed(input);
            assertThrows(IOException.class, () -> parser.feed(broken, 16));
            assertEquals(0, parser.trackIds().length, "the interrupted feed replaced the previous input");
            InternalFrame stale = new InternalFrame(null, 0, 0, 1, 0, 0, 0, 0, 1);
            assertThrows(Mp4ParserException.class, () -> parser.readFrame(stale), "no input to read from");
            parser.feed(new ByteArrayInputStream(input), 1000);
            assertArrayEquals(new int[] {1, 2}, parser.trackIds());
        }
    }

    @Test
    void readFrameAppendsAtThePositionAndRefusesWhatDoesNotFit() throws Exception {
        byte[] input = Synthetic.twoTracks();
        try (Parser parser = new Parser()) {
            parser.feed(input);
            List<InternalFrame> frames = parser.frames(Synthetic.VIDEO);
            InternalFrame first = frames.get(0);
            InternalFrame second = frames.get(1);
            ByteBuffer both = ByteBuffer.allocate((int) (first.size() + second.size()));
            parser.readFrame(first, both);
            parser.readFrame(second, both);
            assertEquals(both.capacity(), both.position());
            assertEquals(first.dataOffset() + first.size(), second.dataOffset(), "adjacent in the mdat");
            assertEquals(ByteBuffer.wrap(input, (int) first.dataOffset(), both.capacity()), both.flip());

            ByteBuffer small = ByteBuffer.allocate((int) first.size() - 1);
            assertThrows(Mp4ParserException.class, () -> parser.readFrame(first, small));
            assertEquals(0, small.position());
            assertSame(parser.track(Synthetic.VIDEO).orElseThrow().getClass(), first.track().getClass());
            assertEquals(Synthetic.VIDEO, first.track().id(), "frames link to the complete track");
        }
    }
}
