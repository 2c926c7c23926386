package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/** The process-wide bound on the library's threads: its setting, and the Java threads it leaves room for. */
class ThreadsTest {
    /** The options of a child that counts its threads: every compiler and collector thread from the start. */
    private static final List<String> FIXED_THREADS =
        List.of("-XX:+UseSerialGC", "-XX:-UseDynamicNumberOfCompilerThreads", "-XX:-UsePerfData");

    private static ChildJvm.Result settings(String... options) {
        return ChildJvm.run(ChildJvm.testClassPath(), List.of(options), ThreadsProbe.class, "settings")
            .assertClean("settings " + List.of(options));
    }

    @Test
    void thePropertyIsReadWhenTheLibraryLoads() {
        String unset = settings().stdout().trim();
        Matcher defaults = Pattern.compile("threads (\\d+) default (\\d+)").matcher(unset);
        assertTrue(defaults.matches(), unset);
        assertEquals(defaults.group(1), defaults.group(2));
        int usable = Integer.parseInt(defaults.group(2));
        assertTrue(usable >= 1 && usable <= 8, unset);
        String[][] cases = {
            {"3", "threads 3 default " + usable},
            {"1", "threads 1 default " + usable},
            {"0", "threads 1 default " + usable},
            {" 12 ", "threads 12 default " + usable},
        };
        for (String[] c : cases) {
            assertEquals(c[1], settings("-D" + NativeLibrary.THREADS_PROPERTY + "=" + c[0]).stdout().trim(), c[0]);
        }
        for (String bad : List.of("-1", "many", "2.5")) {
            assertEquals("refused -D" + NativeLibrary.THREADS_PROPERTY + "=" + bad + " is not a number of threads;"
                    + " set it to 0 or 1 (on the calling thread only) or more, or leave it unset for the default",
                settings("-D" + NativeLibrary.THREADS_PROPERTY + "=" + bad).stdout().trim(), bad);
        }
    }

    @Test
    void setThreadsChangesTheBoundForTheProcess() throws Exception {
        int before = NativeLibrary.threads();
        try {
            NativeLibrary.setThreads(2);
            assertEquals(2, NativeLibrary.threads());
            NativeLibrary.setThreads(0);
            assertEquals(1, NativeLibrary.threads());
            byte[] file = Mp4Builder.progressive(ThreadsProbe.SAMPLES);
            try (Parser parser = new Parser()) {
                parser.feed(file);
                assertEquals(ThreadsProbe.SAMPLES, parser.tracks().get(0).framesCount());
            }
            assertThrows(IllegalArgumentException.class, () -> NativeLibrary.setThreads(-1));
            assertEquals(1, NativeLibrary.threads());
        } finally {
            NativeLibrary.setThreads(before);
        }
    }

    /**
     * Sixteen large parses at once in a pids cgroup that holds the virtual machine's threads, the parses',
     * thirty-two more Java threads and the library's bound: no thread start fails, the library's or Java's.
     */
    @Test
    void underAPidsLimitNoJavaThreadStartFails() throws IOException {
        Path pids = Path.of("/sys/fs/cgroup/pids");
        Path group = pids.resolve("vexo-threads-" + ProcessHandle.current().pid());
        assumeTrue(Files.isWritable(pids) && Files.exists(pids.resolve("cgroup.procs")),
            "no cgroup v1 pids controller this test may make a group in");
        Files.createDirectory(group);
        try {
            ChildJvm.Result result = ChildJvm.run(ChildJvm.testClassPath(),
                FIXED_THREADS, ThreadsProbe.class, "pids", group.toString()).assertClean("pids probe");
            assertNothingRefused(result, true);
        } finally {
            Files.delete(group);
        }
    }

    /**
     * As under a pids cgroup, under {@code RLIMIT_NPROC} set to what the child needs: the child runs as a
     * user of its own (root is not held to the limit), so no other process counts against it.
     */
    @Test
    void underAProcessLimitNoJavaThreadStartFails() throws IOException {
        Path setpriv = Path.of("/usr/bin/setpriv");
        Path prlimit = Path.of("/usr/bin/prlimit");
        assumeTrue(Files.isExecutable(setpriv) && Files.isExecutable(prlimit), "no setpriv or prlimit");
        assumeTrue(((Integer) Files.getAttribute(Path.of("/proc/self"), "unix:uid")) == 0,
            "only root can run the child as a user of its own");
        int uid = 50_000 + (int) (ProcessHandle.current().pid() % 10_000);
        List<String> asUser = List.of(setpriv.toString(), "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--");
        String counted = ChildJvm.run(asUser, ChildJvm.testClassPath(), FIXED_THREADS, ThreadsProbe.class.getName(),
            "tasks").assertClean("tasks probe").stdout().trim();
        assertTrue(counted.matches("tasks \\d+"), counted);
        long limit = ThreadsProbe.limit(Long.parseLong(counted.substring(6)));
        List<String> limited = new java.util.ArrayList<>(List.of(prlimit.toString(), "--nproc=" + limit + ":" + limit));
        limited.addAll(asUser);
        ChildJvm.Result result =
            ChildJvm.run(limited, ChildJvm.testClassPath(), FIXED_THREADS, ThreadsProbe.class.getName(), "load")
                .assertClean("load probe");
        assertNothingRefused(result, false);
    }

    private static void assertNothingRefused(ChildJvm.Result result, boolean cgroup) {
            String line = result.stdout().trim();
            Matcher m = Pattern.compile("failed (\\d+) wrong (\\d+) parses (\\d+) workers (\\d+) bound (\\d+) tasks \\d+ events (.*)")
                .matcher(line);
            assertTrue(m.matches(), line + "\n" + result.stderr());
            assertEquals("0", m.group(1), line);
            assertEquals("0", m.group(2), line);
            assertEquals(Integer.toString(ThreadsProbe.PARSES), m.group(3), line);
            int workers = Integer.parseInt(m.group(4));
            int bound = Integer.parseInt(m.group(5));
            assertTrue(workers <= bound - 1, line);
            assertTrue(bound == 1 || workers >= 1, "the parses ran on no library thread: " + line);
            assertEquals(cgroup ? "max 0" : "none", m.group(6), "the cgroup refused a task: " + line);
    }
}
