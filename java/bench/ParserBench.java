package com.vexo.mediaformats.mp4;

import java.nio.file.Path;
import java.util.Arrays;

/**
 * Times the Java path over a large file, in one JVM: opening it and reading every field of every frame of
 * every track through the column API and through the frame lists, the same walk by isoparser when it is on
 * the class path, the raw GetTrack export the lists replace, and repeated {@code frames(id)} calls.
 *
 * <p>Usage: {@code ParserBench FILE [ROUNDS [NATIVE_MS]]}. NATIVE_MS is the native FeedFile + walk time of
 * the same file (from bench_parser), for the ratio against it. Every figure is the median of the measured
 * rounds, after warm-up rounds that last until the figure is steady.
 */
public final class ParserBench {
    // For the walks: warm-up ends once this many rounds in a row agree within this spread.
    private static final int STEADY_WINDOW = 5;
    private static final double STEADY_SPREAD = 0.10;
    private static final int MAX_WARM_UP = 30;
    // For the per-call figures.
    private static final int WARM_UP = 3;
    static InputRules RULES = InputRules.valueOf(System.getProperty("rules", "ISO"));
    // Keeps the walks' sums observable so the JIT cannot drop them.
    static volatile long blackhole;

    /** One way to open the file and read every frame's fields; returns a sum of them. */
    interface Walk {
        long walk(Path file) throws Exception;
    }

    private ParserBench() {}

    public static void main(String[] args) throws Exception {
        Path file = Path.of(args[0]);
        int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 5;
        double nativeMs = args.length > 2 ? Double.parseDouble(args[2]) : -1;
        System.out.printf("file %s, %d cores, %d rounds after warm-up%n", file,
            Runtime.getRuntime().availableProcessors(), rounds);

        long open = time("open", rounds, ParserBench::openOnly, file);
        long columns = time("open + columns", rounds, ParserBench::columnWalk, file);
        long lists = time("open + frame lists", rounds, ParserBench::listWalk, file);
        long raw = time("open + raw GetTrack", rounds, ParserBench::rawGetTrackWalk, file);
        Walk peer = isoparser();
        long iso = peer == null ? -1 : time("isoparser open + walk", rounds, peer, file);

        System.out.printf("open (FeedFile) alone:                       %8.1f ms%n", ms(open));
        System.out.printf("open + every field, column API:              %8.1f ms%n", ms(columns));
        System.out.printf("open + every field, frame lists:             %8.1f ms%n", ms(lists));
        System.out.printf("open + every field, raw GetTrack with frames:%8.1f ms%n", ms(raw));
        if (iso > 0) {
            System.out.printf("isoparser open + walk (warm):                %8.1f ms%n", ms(iso));
            ratio("isoparser / Java path (columns)", (double) iso / columns, 15, true);
            System.out.printf("%-44s %6.2f%n", "isoparser / Java path (frame lists)", (double) iso / lists);
        } else {
            System.out.println("isoparser not on the class path: no peer figures");
        }
        if (nativeMs > 0) {
            System.out.printf("native FeedFile + walk:                      %8.1f ms%n", nativeMs);
            ratio("Java path (columns) / native", ms(columns) / nativeMs, 1.5, false);
            ratio("Java path (frame lists) / native", ms(lists) / nativeMs, 1.5, false);
        }
        repeatedFrames(file);
        perNativeCall(file);
    }

    // GetFrame of every frame, one native call each: the smallest call there is, where the handle check and
    // the per-handle call lock show if they cost anything.
    private static void perNativeCall(Path file) throws Exception {
        try (Parser parser = Parser.open(file, RULES)) {
            long h = parser.handle();
            int id = parser.trackIds()[0];
            Track track = Track.unfilled();
            if (!Parser.GetTrack(h, id, false, track)) {
                throw new IllegalStateException("GetTrack failed");
            }
            int n = (int) track.framesCount();
            InternalFrame frame = InternalFrame.unfilled();
            long sink = 0;
            long[] times = new long[9];
            for (int r = -WARM_UP; r < times.length; r++) {
                long start = System.nanoTime();
                for (int i = 0; i < n; i++) {
                    if (!Parser.GetFrame(h, id, i, track, frame)) {
                        throw new IllegalStateException("GetFrame failed");
                    }
                    sink += frame.dataOffset();
                }
                if (r >= 0) {
                    times[r] = System.nanoTime() - start;
                }
            }
            blackhole = sink;
            Arrays.sort(times);
            System.out.printf("GetFrame, one native call per frame, over %d frames: %.1f ns per call%n", n,
                (double) times[times.length / 2] / n);
        }
    }

    private static void ratio(String what, double value, double goal, boolean atLeast) {
        boolean met = atLeast ? value >= goal : value <= goal;
        System.out.printf("%-44s %6.2f   (goal %s %.1f)%s%n", what, value, atLeast ? ">=" : "<=", goal,
            met ? "" : "  MISSED");
    }

    private static long openOnly(Path file) throws Exception {
        try (Parser parser = Parser.open(file, RULES)) {
            return parser.trackIds().length;
        }
    }

    private static long columnWalk(Path file) throws Exception {
        long sink = 0;
        try (Parser parser = Parser.open(file, RULES)) {
            for (int id : parser.trackIds()) {
                FrameColumns c = parser.frameColumns(id);
                for (int i = 0, n = c.size(); i < n; i++) {
                    sink += c.dataOffset(i) + c.frameSize(i) + c.dts(i) + c.cts(i) + c.clockRate(i)
                        + c.logicalDuration(i) + c.flags(i);
                }
            }
        }
        return sink;
    }

    private static long listWalk(Path file) throws Exception {
        long sink = 0;
        try (Parser parser = Parser.open(file, RULES)) {
            for (int id : parser.trackIds()) {
                for (InternalFrame f : parser.frames(id)) {
                    sink += f.dataOffset() + f.size() + f.dts() + f.cts() + f.clockRate() + f.logicalDuration()
                        + f.flags();
                }
            }
        }
        return sink;
    }

    // What the frame lists replace: the raw export that makes every frame object natively.
    private static long rawGetTrackWalk(Path file) throws Exception {
        long sink = 0;
        try (Parser parser = Parser.open(file, RULES)) {
            for (int id : parser.trackIds()) {
                Track track = Track.unfilled();
                if (!Parser.GetTrack(parser.handle(), id, true, track)) {
                    throw new IllegalStateException("GetTrack failed");
                }
                for (InternalFrame f : track.frames()) {
                    sink += f.dataOffset() + f.size() + f.dts() + f.cts() + f.clockRate() + f.logicalDuration()
                        + f.flags();
                }
            }
        }
        return sink;
    }

    // frames(id).get(i) in a loop: each frames(id) call must cost nothing once the track was copied.
    private static void repeatedFrames(Path file) throws Exception {
        try (Parser parser = Parser.open(file, RULES)) {
            int id = parser.trackIds()[0];
            int n = parser.frames(id).size();
            long sink = 0;
            long best = Long.MAX_VALUE;
            for (int r = 0; r < 5; r++) {
                long start = System.nanoTime();
                for (int i = 0; i < n; i++) {
                    sink += parser.frames(id).get(i).dts();
                }
                best = Math.min(best, System.nanoTime() - start);
            }
            blackhole = sink;
            System.out.printf("frames(%d).get(i) over %d frames: %.1f ns per call%n", id, n, (double) best / n);
        }
    }

    private static Walk isoparser() {
        try {
            return (Walk) Class.forName("com.vexo.mediaformats.mp4.IsoparserPeer").getDeclaredConstructor()
                .newInstance();
        } catch (ReflectiveOperationException | LinkageError e) {
            return null;
        }
    }

    // Warm-up rounds until the last STEADY_WINDOW of them agree within STEADY_SPREAD (the JIT has settled),
    // at most MAX_WARM_UP; then the measured rounds, whose median is the figure and whose spread is printed.
    private static long time(String what, int rounds, Walk walk, Path file) throws Exception {
        long sink = 0;
        long[] window = new long[STEADY_WINDOW];
        int warmUp = 0;
        while (warmUp < MAX_WARM_UP) {
            long start = System.nanoTime();
            sink += walk.walk(file);
            window[warmUp++ % STEADY_WINDOW] = System.nanoTime() - start;
            if (warmUp >= STEADY_WINDOW && spread(window) <= STEADY_SPREAD) {
                break;
            }
        }
        long[] times = new long[rounds];
        for (int r = 0; r < rounds; r++) {
            long start = System.nanoTime();
            sink += walk.walk(file);
            times[r] = System.nanoTime() - start;
        }
        blackhole = sink;
        Arrays.sort(times);
        System.out.printf("  %-28s median %8.1f ms, last %d rounds %.1f-%.1f ms (spread %.0f %%), after %d warm-up%n",
            what, ms(times[rounds / 2]), rounds, ms(times[0]), ms(times[rounds - 1]), 100 * spread(times), warmUp);
        return times[rounds / 2];
    }

    // (slowest - fastest) / median.
    private static double spread(long[] times) {
        long[] sorted = times.clone();
        Arrays.sort(sorted);
        return (double) (sorted[sorted.length - 1] - sorted[0]) / sorted[sorted.length / 2];
    }

    private static double ms(long nanos) { return nanos / 1e6; }
}
