package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The Java log sink, in this JVM under -Xcheck:jni (the console switch is covered by LoggingTest). */
class LogSinkTest {
    private static final String BOUNDS = "Bounds checks failed on the specified buffer";

    @TempDir Path dir;

    private record Line(int level, String text, String thread) {
        @Override
        public String toString() {
            return level + " " + text;
        }
    }

    private final List<Line> lines = Collections.synchronizedList(new ArrayList<>());

    private void collect() {
        NativeLog.to((level, text) -> lines.add(new Line(level, text, Thread.currentThread().getName())));
    }

    @AfterEach
    void off() {
        NativeLog.off();
    }

    private static void badChunk(long h) {
        Parser.FeedDataBegin(h);
        assertEquals(0x80050002, Parser.FeedDataChunk(h, new byte[10], 5, 6));
    }

    @Test
    void linesArriveWithTheirLevelAndPlainText() {
        Path file = Synthetic.write(dir, "\ud83c\udfac two.mp4", Synthetic.twoTracks());
        collect();
        long h = Parser.MP4ParserInit();
        try {
            badChunk(h);
            assertEquals(0, Parser.FeedFile(h, file.toString()));
            assertEquals(null, Parser.GetJNIBuffer(h));
            Path missing = dir.resolve("\ud83c\udfac caf\u00e9 missing.mp4");
            Parser.FeedFile(h, missing.toString());
            assertEquals(0x80050002, Parser.FeedDataEnd(1L));
        } finally {
            Parser.MP4ParserFree(h);
        }
        List<String> expected = List.of("0 " + BOUNDS, "2 GetInternalBuffer called on DataSourceFile",
            "0 Unable to open file " + dir.resolve("\ud83c\udfac caf\u00e9 missing.mp4")
                + ". Error was: (2) No such file or directory",
            "0 Unable to initialize the data source. Error was: (-2147418110) Opening file failed",
            "0 FeedDataEnd: refused the parser handle 0x1, which is not a live parser");
        assertEquals(expected, lines.stream().map(Line::toString).toList());
        NativeLog.off();
        badChunk(1L);
        Parser.FeedDataEnd(1L);
        assertEquals(expected.size(), lines.size(), "nothing after off()");
    }

    @Test
    void systemLoggerIsTheDefault() {
        Logger jul = Logger.getLogger(NativeLog.LOGGER_NAME);
        List<LogRecord> records = Collections.synchronizedList(new ArrayList<>());
        Handler handler = new Handler() {
            @Override
            public void publish(LogRecord record) {
                records.add(record);
            }

            @Override
            public void flush() {}

            @Override
            public void close() {}
        };
        jul.setUseParentHandlers(false);
        jul.addHandler(handler);
        try {
            NativeLog.toSystemLogger();
            long h = Parser.MP4ParserInit();
            badChunk(h);
            Parser.MP4ParserFree(h);
            Parser.MP4ParserFree(h);
            assertEquals(2, records.size(), records.toString());
            assertEquals(java.util.logging.Level.SEVERE, records.get(0).getLevel());
            assertEquals(BOUNDS, records.get(0).getMessage());
            assertTrue(records.get(1).getMessage().startsWith("MP4ParserFree: refused the parser handle"));
        } finally {
            jul.removeHandler(handler);
            jul.setUseParentHandlers(true);
        }
        assertEquals(System.Logger.Level.TRACE, NativeLog.level(6));
        assertEquals(System.Logger.Level.WARNING, NativeLog.level(2));
    }

    @Test
    void aSinkThatThrowsOrCallsTheLibraryLosesOnlyItsOwnLines() {
        long h = Parser.MP4ParserInit();
        try (Parser parser = new Parser()) {
            parser.feed(Synthetic.twoTracks());
            List<String> seen = new ArrayList<>();
            NativeLog.to((level, text) -> {
                seen.add(text);
                // Calls the library from inside the sink: its own line (a refusal) is dropped, and the
                // parser whose call logged is free again.
                Parser.FeedDataEnd(1L);
                seen.add("tracks " + parser.trackIds().length);
                if (seen.size() == 2) {
                    throw new IllegalStateException("a sink that throws");
                }
            });
            badChunk(h);
            badChunk(h);
            assertEquals(List.of(BOUNDS, "tracks 2", BOUNDS, "tracks 2"), seen);
        } catch (Exception e) {
            throw new AssertionError(e);
        } finally {
            Parser.MP4ParserFree(h);
        }
    }

    @Test
    void eachThreadReceivesTheLinesOfItsOwnCalls() throws Exception {
        collect();
        Thread[] threads = new Thread[4];
        java.util.concurrent.atomic.AtomicReference<Throwable> failure =
            new java.util.concurrent.atomic.AtomicReference<>();
        for (int t = 0; t < threads.length; t++) {
            threads[t] = new Thread(() -> {
                long h = Parser.MP4ParserInit();
                try {
                    for (int i = 0; i < 200; i++) {
                        int before = countOf(Thread.currentThread().getName());
                        badChunk(h);
                        assertEquals(
                            before + 1, countOf(Thread.currentThread().getName()), "delivered before return");
                    }
                } catch (Throwable e) {
                    failure.compareAndSet(null, e);
                } finally {
                    Parser.MP4ParserFree(h);
                }
            }, "worker-" + t);
            threads[t].start();
        }
        for (Thread t : threads) {
            t.join();
        }
        if (failure.get() != null) {
            throw new AssertionError(failure.get());
        }
        for (int t = 0; t < threads.length; t++) {
            assertEquals(200, countOf("worker-" + t));
        }
        assertEquals(800, lines.size());
    }

    private int countOf(String thread) {
        synchronized (lines) {
            return (int) lines.stream()
                .filter(l -> l.thread().equals(thread) && l.text().equals(BOUNDS))
                .count();
        }
    }
}
