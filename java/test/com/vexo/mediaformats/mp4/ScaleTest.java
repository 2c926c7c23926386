package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.vexo.mediaformats.mp4.info.Info;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * Large exports under -Xcheck:jni, which reports a native method that outgrows its local reference
 * capacity: CTest fails on any such warning.
 */
class ScaleTest {
    @Test
    void trackWithHalfAMillionFrames() throws Exception {
        Mp4Builder b = new Mp4Builder().track(Synthetic.VIDEO, true, 90000);
        int perFragment = 10_000;
        for (int i = 0; i < 50; i++) {
            b.fragment(Mp4Builder.run(Synthetic.VIDEO, 3000L * perFragment * i, perFragment, 3000, 2, 30));
        }
        try (Parser parser = new Parser()) {
            parser.feed(b.build());
            Track track = parser.track(Synthetic.VIDEO).orElseThrow();
            assertEquals(500_000, track.framesCount());
            List<InternalFrame> frames = track.frames();
            assertEquals(500_000, frames.size());
            for (int i = 0; i < frames.size(); i++) {
                assertEquals(3000L * i, frames.get(i).dts(), "dts of frame " + i);
            }
            assertEquals(
                frames.get(499_999).dataOffset(), parser.frames(Synthetic.VIDEO).get(499_999).dataOffset());
        }
    }

    @Test
    void infoWithTenThousandFragments() throws Exception {
        Mp4Builder b =
            new Mp4Builder().track(Synthetic.VIDEO, true, 90000).track(Synthetic.AUDIO, false, 48000);
        for (int i = 0; i < 10_000; i++) {
            b.fragment(Mp4Builder.run(Synthetic.VIDEO, 3000L * i, 1, 3000, 4, 1),
                Mp4Builder.run(Synthetic.AUDIO, 1024L * i, 1, 1024, 3, 1));
        }
        try (Parser parser = new Parser()) {
            parser.feed(b.build());
            Info info = parser.info();
            assertEquals(10_000, info.moofs().size());
            for (int i = 0; i < 10_000; i++) {
                assertEquals(List.of(1L, 2L), List.copyOf(info.moofs().get(i).trafs().keySet()), "moof " + i);
            }
        }
    }
}
