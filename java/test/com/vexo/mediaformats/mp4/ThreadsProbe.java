package com.vexo.mediaformats.mp4;

import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Child JVM of {@link ThreadsTest}: {@code settings} prints the thread setting as the library took it at
 * load; {@code pids GROUP} joins the pids cgroup GROUP, limits it to what its own threads, sixteen parses
 * and the library's bound need, then indexes large progressive files on sixteen threads while it starts
 * and ends more Java threads, and prints what failed.
 */
final class ThreadsProbe {
    static final int PARSES = 16;
    static final int JAVA_THREADS = 32;
    /** Tasks the virtual machine may start by itself meanwhile (a compiler thread, a cleaner). */
    static final int SLACK = 4;
    static final int SAMPLES = 140_000;

    private ThreadsProbe() {}

    public static void main(String[] args) throws Exception {
        if (args[0].equals("settings")) {
            try {
                System.out.println("threads " + NativeLibrary.threads() + " default " + NativeLibrary.defaultThreads());
            } catch (UnsatisfiedLinkError e) {
                System.out.println("refused " + e.getMessage());
            }
            return;
        }
        pids(Path.of(args[1]));
    }

    private static void pids(Path group) throws Exception {
        byte[] file = Mp4Builder.progressive(SAMPLES);
        // What the virtual machine starts on first use is started before the limit is set.
        index(file);
        AtomicInteger failed = new AtomicInteger();
        startAndEnd(JAVA_THREADS, failed);
        Files.writeString(group.resolve("cgroup.procs"), Long.toString(ProcessHandle.current().pid()));
        long current = Long.parseLong(Files.readString(group.resolve("pids.current")).trim());
        int bound = NativeLibrary.threads();
        // One more for the thread that counts the library's.
        long limit = current + PARSES + JAVA_THREADS + 1 + (bound - 1) + SLACK;
        Files.writeString(group.resolve("pids.max"), Long.toString(limit));

        AtomicBoolean done = new AtomicBoolean();
        AtomicInteger mostWorkers = new AtomicInteger();
        Thread counter = new Thread(() -> {
            while (!done.get()) {
                mostWorkers.accumulateAndGet(libraryThreads(), Math::max);
                Thread.onSpinWait();
            }
        });
        counter.start();
        AtomicInteger wrong = new AtomicInteger();
        List<Thread> parses = new ArrayList<>();
        for (int p = 0; p < PARSES; p++) {
            Thread parse = new Thread(() -> {
                for (int round = 0; round < 20; round++) {
                    try {
                        if (index(file) != SAMPLES) {
                            wrong.incrementAndGet();
                        }
                    } catch (Mp4ParserException e) {
                        wrong.incrementAndGet();
                    }
                }
            });
            if (start(parse, failed)) {
                parses.add(parse);
            }
        }
        while (parses.stream().anyMatch(Thread::isAlive)) {
            startAndEnd(JAVA_THREADS, failed);
        }
        for (Thread parse : parses) {
            parse.join();
        }
        done.set(true);
        counter.join();
        String events = Files.readString(group.resolve("pids.events")).trim();
        System.out.println("failed " + failed.get() + " wrong " + wrong.get() + " parses " + parses.size()
            + " workers " + mostWorkers.get() + " bound " + bound + " events " + events.replace('\n', ' '));
    }

    private static long index(byte[] file) throws Mp4ParserException {
        try (Parser parser = new Parser()) {
            parser.feed(file);
            return parser.tracks().stream().mapToLong(Track::framesCount).sum();
        }
    }

    private static boolean start(Thread thread, AtomicInteger failed) {
        try {
            thread.start();
            return true;
        } catch (OutOfMemoryError e) { // "unable to create native thread"
            failed.incrementAndGet();
            return false;
        }
    }

    /** Starts count Java threads that each live a little, and waits for them. */
    private static void startAndEnd(int count, AtomicInteger failed) throws InterruptedException {
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            Thread thread = new Thread(() -> {
                try {
                    Thread.sleep(2);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            });
            if (start(thread, failed)) {
                threads.add(thread);
            }
        }
        for (Thread thread : threads) {
            thread.join();
        }
    }

    /** The library's threads now, by the name it gives them. */
    private static int libraryThreads() {
        int count = 0;
        try (DirectoryStream<Path> tasks = Files.newDirectoryStream(Path.of("/proc/self/task"))) {
            for (Path task : tasks) {
                try {
                    count += Files.readString(task.resolve("comm")).trim().equals("vexo-worker") ? 1 : 0;
                } catch (java.io.IOException e) {
                    // The task ended meanwhile.
                }
            }
        } catch (java.io.IOException e) {
            return 0;
        }
        return count;
    }
}
