package com.vexo.mediaformats.mp4;

import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Child JVM of {@link ThreadsTest}: {@code settings} prints the thread setting as the library took it at
 * load; {@code pids GROUP} joins the pids cgroup GROUP, limits it to what its own threads, sixteen parses
 * and the library's bound need, then indexes large progressive files on sixteen threads while it starts
 * and ends more Java threads, and prints what failed; {@code tasks} prints its threads once warmed up, and
 * {@code load} runs that load under a limit set from outside ({@code RLIMIT_NPROC}).
 */
final class ThreadsProbe {
    static final int PARSES = 16;
    static final int JAVA_THREADS = 32;
    /** Tasks the virtual machine may start by itself meanwhile (a compiler thread, a cleaner). */
    static final int SLACK = 8;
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
        byte[] file = Mp4Builder.progressive(SAMPLES);
        // What the virtual machine starts on first use is started before any limit counts.
        index(file);
        AtomicInteger failed = new AtomicInteger();
        startAndEnd(JAVA_THREADS, failed);
        if (args[0].equals("tasks")) {
            System.out.println("tasks " + tasks());
            return;
        }
        Path group = args[0].equals("pids") ? Path.of(args[1]) : null;
        if (group != null) {
            Files.writeString(group.resolve("cgroup.procs"), Long.toString(ProcessHandle.current().pid()));
            long current = Long.parseLong(Files.readString(group.resolve("pids.current")).trim());
            Files.writeString(group.resolve("pids.max"), Long.toString(limit(current)));
        }
        load(file, failed, group);
    }

    /** What this virtual machine's threads (current), the load's and the library's bound need in all. */
    static long limit(long current) {
        // Two more: the thread that counts the library's, and the one started over and over.
        return current + PARSES + JAVA_THREADS + 2 + (NativeLibrary.threads() - 1) + SLACK;
    }

    private static void load(byte[] file, AtomicInteger failed, Path group) throws Exception {
        int bound = NativeLibrary.threads();

        AtomicBoolean done = new AtomicBoolean();
        AtomicInteger mostWorkers = new AtomicInteger();
        AtomicInteger mostTasks = new AtomicInteger();
        Thread counter = new Thread(() -> {
            int[] counts = new int[2];
            while (!done.get()) {
                countTasks(counts);
                mostTasks.accumulateAndGet(counts[0], Math::max);
                mostWorkers.accumulateAndGet(counts[1], Math::max);
                Thread.onSpinWait();
            }
        });
        counter.start();
        AtomicInteger wrong = new AtomicInteger();
        CountDownLatch go = new CountDownLatch(1);
        List<Thread> parses = new ArrayList<>();
        for (int p = 0; p < PARSES; p++) {
            Thread parse = new Thread(() -> {
                awaitQuietly(go);
                for (int round = 0; round < 50; round++) {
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
        // Java threads that live as long as the parses, and one more started and ended over and over.
        CountDownLatch parsed = new CountDownLatch(1);
        List<Thread> held = new ArrayList<>();
        for (int i = 0; i < JAVA_THREADS; i++) {
            Thread thread = new Thread(() -> awaitQuietly(parsed));
            if (start(thread, failed)) {
                held.add(thread);
            }
        }
        go.countDown();
        while (parses.stream().anyMatch(Thread::isAlive)) {
            Thread brief = new Thread(() -> {});
            if (start(brief, failed)) {
                brief.join();
            }
            // A thread counts against the limit until the kernel has released it, a little after join.
            Thread.sleep(1);
        }
        parsed.countDown();
        for (Thread thread : held) {
            thread.join();
        }
        for (Thread parse : parses) {
            parse.join();
        }
        done.set(true);
        counter.join();
        String events = group == null ? "none" : Files.readString(group.resolve("pids.events")).trim();
        System.out.println("failed " + failed.get() + " wrong " + wrong.get() + " parses " + parses.size()
            + " workers " + mostWorkers.get() + " bound " + bound + " tasks " + mostTasks.get() + " events "
            + events.replace('\n', ' '));
    }

    private static long index(byte[] file) throws Mp4ParserException {
        try (Parser parser = new Parser()) {
            parser.feed(file);
            return parser.tracks().stream().mapToLong(Track::framesCount).sum();
        }
    }

    private static void awaitQuietly(CountDownLatch latch) {
        try {
            latch.await();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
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
                    Thread.sleep(20);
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

    private static int tasks() throws java.io.IOException {
        try (var tasks = Files.list(Path.of("/proc/self/task"))) {
            return (int) tasks.count();
        }
    }

    /** This process's threads now, and the library's among them by the name it gives them. */
    private static void countTasks(int[] counts) {
        counts[0] = 0;
        counts[1] = 0;
        try (DirectoryStream<Path> tasks = Files.newDirectoryStream(Path.of("/proc/self/task"))) {
            for (Path task : tasks) {
                counts[0]++;
                try {
                    counts[1] += Files.readString(task.resolve("comm")).trim().equals("vexo-worker") ? 1 : 0;
                } catch (java.io.IOException e) {
                    // The task ended meanwhile.
                }
            }
        } catch (java.io.IOException e) {
            // Counted as none.
        }
    }
}
