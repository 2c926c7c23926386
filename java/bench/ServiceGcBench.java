package com.vexo.mediaformats.mp4;

import com.sun.management.GarbageCollectionNotificationInfo;
import java.io.InputStream;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.LongAccumulator;
import javax.management.NotificationEmitter;
import javax.management.openmbean.CompositeData;

/**
 * A media service's view of the library's effect on the collector: WORKERS threads index a fixed mix of
 * uploads for SECONDS, one parser per job, as a service does: a fragmented upload and a large progressive
 * one arrive as arrays (a fresh one per job, as a request body does), a progressive one as a stream. Each
 * job opens a parser, feeds it, walks every track's frame columns and closes it.
 *
 * <p>Reports the jobs done per kind, the OutOfMemoryErrors the jobs caught, the library's log lines that a
 * service's log sink received (those at warning level or worse apart), the collections the JNI
 * critical-region locker forced (cause "GCLocker Initiated GC") and the longest collection. Run it with a
 * bounded heap ({@code -Xmx1g}) and the collector's log on standard output, where the virtual machine
 * also warns when an allocation gave up waiting for the locker ("Retried waiting for GCLocker too often"):
 * {@code run-service-gc.sh} counts those lines.
 *
 * <p>Usage: {@code ServiceGcBench FRAGMENTED PROGRESSIVE LARGE_PROGRESSIVE [WORKERS [SECONDS]]}. Only the
 * public API is used, so the same driver runs against an older jar.
 */
public final class ServiceGcBench {
    private static final AtomicLong LOCKER_COLLECTIONS = new AtomicLong();
    private static final AtomicLong COLLECTIONS = new AtomicLong();
    private static final LongAccumulator LONGEST_MS = new LongAccumulator(Math::max, 0);
    private static final AtomicLong LOG_LINES = new AtomicLong();
    private static final AtomicLong LOG_WARNINGS = new AtomicLong();
    // Keeps the walks' sums observable.
    static volatile long blackhole;

    private ServiceGcBench() {}

    private enum Kind { FRAGMENTED_ARRAY, PROGRESSIVE_STREAM, LARGE_PROGRESSIVE_ARRAY }

    public static void main(String[] args) throws Exception {
        Path[] files = {Path.of(args[0]), Path.of(args[1]), Path.of(args[2])};
        int workers = args.length > 3 ? Integer.parseInt(args[3]) : 32;
        int seconds = args.length > 4 ? Integer.parseInt(args[4]) : 30;
        watchCollections();
        NativeLog.to((level, text) -> {
            LOG_LINES.incrementAndGet();
            if (level <= 2) {
                LOG_WARNINGS.incrementAndGet();
            }
        });
        long[][] done = new long[workers][Kind.values().length];
        long[] outOfMemory = new long[workers];
        long[] failed = new long[workers];
        long end = System.nanoTime() + seconds * 1_000_000_000L;
        List<Thread> threads = new ArrayList<>();
        for (int w = 0; w < workers; w++) {
            int worker = w;
            Thread t = new Thread(() -> {
                for (long job = worker; System.nanoTime() < end; job++) {
                    Kind kind = Kind.values()[(int) (job % 3)];
                    try {
                        runJob(kind, files[kind.ordinal()]);
                        done[worker][kind.ordinal()]++;
                    } catch (OutOfMemoryError e) {
                        outOfMemory[worker]++;
                    } catch (Exception e) {
                        failed[worker]++;
                    }
                }
            }, "worker-" + w);
            threads.add(t);
            t.start();
        }
        for (Thread t : threads) {
            t.join();
        }
        long[] perKind = new long[Kind.values().length];
        long oom = 0;
        long failures = 0;
        for (int w = 0; w < workers; w++) {
            for (Kind k : Kind.values()) {
                perKind[k.ordinal()] += done[w][k.ordinal()];
            }
            oom += outOfMemory[w];
            failures += failed[w];
        }
        System.out.printf("workers %d, %d s, heap max %d MiB, %d cores%n", workers, seconds,
            Runtime.getRuntime().maxMemory() >> 20, Runtime.getRuntime().availableProcessors());
        for (Kind k : Kind.values()) {
            System.out.printf("jobs %-24s %8d%n", k.name().toLowerCase(), perKind[k.ordinal()]);
        }
        System.out.printf("jobs failed otherwise           %8d%n", failures);
        System.out.printf("OutOfMemoryError in jobs        %8d%n", oom);
        System.out.printf("library log lines               %8d%n", LOG_LINES.get());
        System.out.printf("  of them warnings or worse     %8d%n", LOG_WARNINGS.get());
        System.out.printf("collections                     %8d%n", COLLECTIONS.get());
        System.out.printf("GCLocker-initiated collections  %8d%n", LOCKER_COLLECTIONS.get());
        System.out.printf("longest collection              %8d ms%n", LONGEST_MS.get());
    }

    private static void runJob(Kind kind, Path file) throws Exception {
        try (Parser parser = new Parser()) {
            switch (kind) {
                case FRAGMENTED_ARRAY, LARGE_PROGRESSIVE_ARRAY -> parser.feed(Files.readAllBytes(file));
                case PROGRESSIVE_STREAM -> {
                    try (InputStream in = Files.newInputStream(file)) {
                        parser.feed(in);
                    }
                }
            }
            long sum = 0;
            for (Track track : parser.tracks()) {
                FrameColumns columns = track.frameColumns();
                for (int i = 0; i < columns.size(); i++) {
                    sum += columns.dts(i) ^ columns.dataOffset(i);
                }
            }
            blackhole = sum;
        }
    }

    private static void watchCollections() {
        for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) {
            ((NotificationEmitter) bean).addNotificationListener((notification, handback) -> {
                if (!notification.getType().equals(GarbageCollectionNotificationInfo.GARBAGE_COLLECTION_NOTIFICATION)) {
                    return;
                }
                GarbageCollectionNotificationInfo info =
                    GarbageCollectionNotificationInfo.from((CompositeData) notification.getUserData());
                COLLECTIONS.incrementAndGet();
                if (info.getGcCause().contains("GCLocker")) {
                    LOCKER_COLLECTIONS.incrementAndGet();
                }
                LONGEST_MS.accumulate(info.getGcInfo().getDuration());
            }, null, null);
        }
    }
}
