package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.jupiter.api.Test;

/** Eight threads, one parser each, index the same inputs at the same time. */
class ConcurrencyTest {
    private static final int THREADS = 8;
    private static final int ROUNDS = 5;

    @Test
    void parallelParsersAgreeWithASequentialRun() throws Exception {
        List<Fixtures.Fixture> fixtures = Fixtures.accepted();
        Map<String, String> expected = new LinkedHashMap<>();
        try (Parser parser = new Parser()) {
            for (Fixtures.Fixture f : fixtures) {
                for (FeedMode mode : FeedMode.values()) {
                    mode.feed(parser, f.file(), f.bytes());
                    expected.put(f.name() + " via " + mode, Digest.of(parser));
                }
            }
        }
        CyclicBarrier start = new CyclicBarrier(THREADS);
        ExecutorService pool = Executors.newFixedThreadPool(THREADS);
        try {
            List<Future<Map<String, String>>> results = new ArrayList<>();
            for (int t = 0; t < THREADS; t++) {
                int shift = t;
                Callable<Map<String, String>> worker = () -> {
                    start.await();
                    return indexAll(fixtures, shift);
                };
                results.add(pool.submit(worker));
            }
            for (int t = 0; t < THREADS; t++) {
                Map<String, String> actual = results.get(t).get();
                for (Map.Entry<String, String> e : expected.entrySet()) {
                    assertEquals(e.getValue(), actual.get(e.getKey()), "thread " + t + ", " + e.getKey());
                }
            }
        } finally {
            pool.shutdownNow();
        }
    }

    // Each thread starts at a different fixture so that different inputs overlap in time.
    private static Map<String, String> indexAll(List<Fixtures.Fixture> fixtures, int shift) throws Exception {
        Map<String, String> seen = new LinkedHashMap<>();
        try (Parser parser = new Parser()) {
            for (int round = 0; round < ROUNDS; round++) {
                for (int i = 0; i < fixtures.size(); i++) {
                    Fixtures.Fixture f = fixtures.get((i + shift) % fixtures.size());
                    byte[] bytes = f.bytes();
                    for (FeedMode mode : FeedMode.values()) {
                        mode.feed(parser, f.file(), bytes);
                        String key = f.name() + " via " + mode;
                        String digest = Digest.of(parser);
                        String previous = seen.putIfAbsent(key, digest);
                        if (previous != null && !previous.equals(digest)) {
                            seen.put(key, "changed between rounds:\n" + previous + "\n" + digest);
                        }
                    }
                }
            }
        }
        return seen;
    }
}
