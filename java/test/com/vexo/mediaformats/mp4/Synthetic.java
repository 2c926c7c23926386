package com.vexo.mediaformats.mp4;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/** Synthetic inputs shared by several tests. */
final class Synthetic {
    static final int VIDEO = 1;
    static final int AUDIO = 2;

    private Synthetic() {}

    /**
     * Video (track 1, 90000 Hz) and audio (track 2, 48000 Hz), declared in the order 2, 1, in three
     * fragments of one second each.
     */
    static byte[] twoTracks() {
        Mp4Builder b = new Mp4Builder().track(AUDIO, false, 48000).track(VIDEO, true, 90000);
        for (int i = 0; i < 3; i++) {
            b.fragment(Mp4Builder.run(VIDEO, 90000L * i, 25, 3600, 200, 10),
                Mp4Builder.run(AUDIO, 48000L * i, 47, 1024, 20, 1));
        }
        return b.build();
    }

    /** One video track with the given sample sizes in one fragment. */
    static byte[] sizes(long... sizes) {
        List<Mp4Builder.Sample> samples = new java.util.ArrayList<>();
        for (long size : sizes) {
            samples.add(new Mp4Builder.Sample(3000, size, 0, 0));
        }
        return new Mp4Builder()
            .track(VIDEO, true, 90000)
            .fragment(new Mp4Builder.Run(VIDEO, 0, samples))
            .build();
    }

    static Path write(Path dir, String name, byte[] bytes) {
        try {
            return Files.write(dir.resolve(name), bytes);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
}
