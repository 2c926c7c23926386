package com.vexo.mediaformats.mp4;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;

/**
 * Child JVM: misuses the API one way (the first argument) and exits 0 only if every call failed cleanly or
 * gave the right answer. A crash shows as the child's exit code.
 *
 * <ul>
 *   <li>{@code threads}: four threads share one parser, feeding and reading it at once;
 *   <li>{@code close}: a parser (and a raw handle) is freed from another thread while calls run;
 *   <li>{@code raw}: double frees and made-up handles through every raw native;
 *   <li>{@code cleaner}: parsers never closed are freed once unreachable.
 * </ul>
 */
public final class MisuseProbe {
    static final int REFUSED = 0x80050002;

    private MisuseProbe() {}

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "threads" -> threads();
            case "close" -> closeDuringCalls();
            case "raw" -> raw();
            case "cleaner" -> cleaner(Integer.parseInt(args[1]));
            default -> throw new IllegalArgumentException(args[0]);
        }
    }

    /** A file of many fragments, so that one parse lasts long enough for another thread to get in. */
    static byte[] large() {
        Mp4Builder b = new Mp4Builder().track(Synthetic.AUDIO, false, 48000).track(Synthetic.VIDEO, true, 90000);
        for (int i = 0; i < 120; i++) {
            b.fragment(Mp4Builder.run(Synthetic.VIDEO, 90000L * i, 25, 3600, 200, 10),
                Mp4Builder.run(Synthetic.AUDIO, 48000L * i, 47, 1024, 20, 1));
        }
        return b.build();
    }

    private static void threads() throws Exception {
        byte[] big = large();
        byte[] small = Synthetic.twoTracks();
        String bigDigest;
        String smallDigest;
        try (Parser reference = new Parser()) {
            reference.feed(big);
            bigDigest = Digest.of(reference);
            reference.feed(small);
            smallDigest = Digest.of(reference);
        }
        try (Parser shared = new Parser()) {
            AtomicInteger consistent = new AtomicInteger();
            runAll(4, t -> {
                for (int round = 0; round < 10; round++) {
                    // Each feed and the queries after it are one unit only under the caller's own lock;
                    // single calls are serialised by the parser itself.
                    synchronized (shared) {
                        boolean useBig = (round + t) % 2 == 0;
                        shared.feed(useBig ? big : small);
                check(Digest.of(shared).equals(useBig ? bigDigest : smallDigest), "digest");
                consistent.incrementAndGet();
        }
        shared.feed(new java.io.ByteArrayInputStream(small), 4096);
        shared.tracks();
        shared.info();
    }
});
System.out.println("consistent " + consistent.get());
}
}

private static void closeDuringCalls() throws Exception {
    byte[] big = large();
    int closedCleanly = 0;
    for (int round = 0; round < 20; round++) {
        Parser parser = new Parser();
        AtomicReference<Throwable> unexpected = new AtomicReference<>();
        CountDownLatch started = new CountDownLatch(1);
        Thread worker = new Thread(() -> {
            try {
                while (true) {
                    parser.feed(big);
                    started.countDown();
                    for (Track track : parser.tracks()) {
                        parser.readFrame(track.frames().get(track.frames().size() - 1));
                    }
                }
            } catch (IllegalStateException closed) {
                // The only acceptable outcome once the parser is closed.
            } catch (Throwable t) {
                unexpected.set(t);
            }
        });
        worker.start();
        started.await();
        Thread.sleep(ThreadLocalRandom.current().nextInt(3));
        parser.close();
        worker.join();
        if (unexpected.get() != null) {
            throw new AssertionError(unexpected.get());
        }
        closedCleanly++;
    }
    // The raw natives: a free from another thread waits for the call in progress; later calls are refused.
    int refusedAfterFree = 0;
    for (int round = 0; round < 20; round++) {
        long h = Parser.MP4ParserInit();
        AtomicInteger lastCode = new AtomicInteger(1);
        CountDownLatch started = new CountDownLatch(1);
        Thread worker = new Thread(() -> {
            int code;
            do {
                started.countDown();
                code = Parser.FeedCompleteData(h, big, 0, big.length);
                Parser.GetTrack(h, 1, true, new Track());
                Parser.GetInfo(h);
            } while (code == 0);
            lastCode.set(code);
        });
        worker.start();
        started.await();
        Thread.sleep(ThreadLocalRandom.current().nextInt(3));
        Parser.MP4ParserFree(h);
        worker.join();
        check(lastCode.get() == REFUSED, "refused after free: " + Integer.toHexString(lastCode.get()));
        refusedAfterFree++;
    }
    System.out.println("closed " + closedCleanly + " freed " + refusedAfterFree);
}

private static void raw() {
    Parser.activateInternalLogging(true);
    byte[] input = Synthetic.twoTracks();
    long live = Parser.MP4ParserInit();
    check(Parser.FeedCompleteData(live, input, 0, input.length) == 0, "live parser works");
    long freed = Parser.MP4ParserInit();
    Parser.MP4ParserFree(freed);
    Parser.MP4ParserFree(freed);
    List<Long> bad = new ArrayList<>(List.of(freed, 1L, -1L, 0x12345678L, Long.MIN_VALUE, Long.MAX_VALUE,
        live + 1, live ^ (1L << 40), live & 0xFFFFFFFFL));
    for (long h : bad) {
        check(Parser.FeedFile(h, "/nonexistent") == REFUSED, "FeedFile");
        Parser.FeedDataBegin(h);
        check(Parser.FeedDataChunk(h, input, 0, 8) == REFUSED, "FeedDataChunk");
        check(Parser.FeedDataEnd(h) == REFUSED, "FeedDataEnd");
        check(Parser.FeedCompleteData(h, input, 0, input.length) == REFUSED, "FeedCompleteData");
        check(Parser.GetJNIBuffer(h) == null, "GetJNIBuffer");
        check(Parser.GetInfo(h) == null, "GetInfo");
        check(Parser.GetTrackIds(h) == null, "GetTrackIds");
        check(!Parser.GetTrack(h, 1, true, new Track()), "GetTrack");
        check(!Parser.GetFrames(h, 1, new Track()), "GetFrames");
        check(!Parser.GetFrame(h, 1, 0, new Track(), new InternalFrame()), "GetFrame");
        Parser.MP4ParserFree(h);
    }
    Parser.MP4ParserFree(0);
    // The live parser is untouched by all of it.
    check(Parser.GetTrackIds(live).length == 2, "live parser still indexed");
    Parser.MP4ParserFree(live);
    Parser.activateInternalLogging(false);
}

private static void cleaner(int count) throws Exception {
    byte[] input = Synthetic.twoTracks();
    long[] handles = new long[count];
    for (int i = 0; i < count; i++) {
        Parser parser = new Parser();
        parser.feed(input);
        handles[i] = parser.handle();
    }
    long deadline = System.nanoTime() + 60_000_000_000L;
    int freed = 0;
    while (freed < count && System.nanoTime() < deadline) {
        System.gc();
        Thread.sleep(20);
        freed = 0;
        for (long h : handles) {
            // A raw call on a handle the cleaner has not freed yet is harmless: nothing else uses it.
            if (Parser.FeedDataEnd(h) == REFUSED) {
                freed++;
            }
        }
    }
    System.out.println("freed " + freed + " of " + count);
}

private interface Body {
    void run(int thread) throws Exception;
}

private static void runAll(int count, Body body) throws InterruptedException {
    AtomicReference<Throwable> failure = new AtomicReference<>();
    Thread[] threads = new Thread[count];
    for (int t = 0; t < count; t++) {
        int id = t;
        threads[t] = new Thread(() -> {
            try {
                body.run(id);
            } catch (Throwable e) {
                failure.compareAndSet(null, e);
            }
        });
        threads[t].start();
    }
    for (Thread t : threads) {
        t.join();
    }
    if (failure.get() != null) {
        throw new AssertionError(failure.get());
    }
}

static void check(boolean ok, String what) {
    if (!ok) {
        throw new AssertionError(what);
    }
}
}
