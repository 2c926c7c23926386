package com.vexo.mediaformats.mp4;

import java.nio.file.Path;
import java.util.Arrays;

/**
 * Times the Java path over a large file: FeedFile, GetTrack with frames for each track, and as the floor a
 * pure-Java loop that allocates as many InternalFrame objects and sets their fields.
 *
 * <p>Usage: {@code ParserBench FILE [ROUNDS]}. Every figure is the median of the measured rounds, after
 * two warm-up rounds.
 */
public final class ParserBench {
    private static final int WARM_UP = 2;
    // Keeps the floor loop's frames observable so the JIT cannot drop them.
    static volatile long blackhole;

    private ParserBench() {}

    public static void main(String[] args) throws Exception {
        Path file = Path.of(args[0]);
        int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 5;
        long handle = Parser.MP4ParserInit();
        try {
            run(handle, file, rounds);
        } finally {
            Parser.MP4ParserFree(handle);
        }
    }

    private static void run(long handle, Path file, int rounds) {
        long[] feed = new long[rounds];
        int[] ids = null;
        for (int r = -WARM_UP; r < rounds; r++) {
            long start = System.nanoTime();
            check(Parser.FeedFile(handle, file.toString()) == 0, "FeedFile");
            record(feed, r, System.nanoTime() - start);
            ids = Parser.GetTrackIds(handle);
        }
        System.out.printf("file %s%nFeedFile: %.1f ms%n", file, ms(median(feed)));
        long totalFrames = 0;
        long totalNanos = 0;
        for (int id : ids) {
            long[] times = new long[rounds];
            Track track = null;
            for (int r = -WARM_UP; r < rounds; r++) {
                track = new Track();
                long start = System.nanoTime();
                check(Parser.GetTrack(handle, id, true, track), "GetTrack");
                record(times, r, System.nanoTime() - start);
            }
            long frames = track.framesCount();
            totalFrames += frames;
            totalNanos += median(times);
            System.out.printf("GetTrack %d with frames: %d frames in %.1f ms, %.2f Mframes/s%n", id, frames,
                ms(median(times)), frames * 1e3 / median(times));
        }
        double jniRate = totalFrames * 1e9 / totalNanos;
        System.out.printf("whole Java path (FeedFile + GetTrack of every track): %.2f Mframes/s%n",
            totalFrames * 1e3 / (median(feed) + totalNanos));
        double floorRate = totalFrames * 1e9 / floor(totalFrames, rounds);
        System.out.printf("GetTrack export: %.2f Mframes/s%n", jniRate / 1e6);
        System.out.printf("pure-Java floor: %.2f Mframes/s%n", floorRate / 1e6);
        System.out.printf("ratio floor/export: %.2f (target at most 10)%n", floorRate / jniRate);
        perCall(handle, ids[0], rounds);
    }

    /**
     * Median cost of one small native call (GetFrame of every frame of a track, one call each), where the
     * check of the handle against the live parsers would show if it cost anything.
     */
    private static void perCall(long handle, int trackId, int rounds) {
        Track track = new Track();
        check(Parser.GetTrack(handle, trackId, false, track), "GetTrack");
        int count = (int) track.framesCount();
        InternalFrame frame = new InternalFrame(track, 0, 0, 0, 0, 0, 0, 0);
        long[] times = new long[rounds];
        long sink = 0;
        for (int r = -WARM_UP; r < rounds; r++) {
            long start = System.nanoTime();
            for (int i = 0; i < count; i++) {
                check(Parser.GetFrame(handle, trackId, i, track, frame), "GetFrame");
                sink += frame.dataOffset();
            }
            record(times, r, System.nanoTime() - start);
        }
        blackhole = sink;
        System.out.printf("GetFrame, one call per frame: %.1f ns per call over %d frames%n",
            (double) median(times) / count, count);
    }

    /** Median time of allocating {@code count} frames into an array, setting every field. */
    private static long floor(long count, int rounds) {
        long[] times = new long[rounds];
        Track track = new Track();
        long sink = 0;
        for (int r = -WARM_UP; r < rounds; r++) {
            long start = System.nanoTime();
            InternalFrame[] frames = new InternalFrame[(int) count];
            for (int i = 0; i < frames.length; i++) {
                frames[i] =
                    new InternalFrame(track, 0x01010000L, 1000L + 9L * i, 1300, 3000L * i, 0, 90000, 3000);
            }
            record(times, r, System.nanoTime() - start);
            sink += frames[frames.length - 1].dataOffset();
        }
        blackhole = sink;
        return median(times);
    }

    private static void record(long[] times, int round, long nanos) {
        if (round >= 0) {
            times[round] = nanos;
        }
    }

    private static long median(long[] times) {
        long[] sorted = times.clone();
        Arrays.sort(sorted);
        return sorted[sorted.length / 2];
    }

    private static double ms(long nanos) { return nanos / 1e6; }

    private static void check(boolean ok, String what) {
        if (!ok) {
            throw new IllegalStateException(what + " failed");
        }
    }
}
