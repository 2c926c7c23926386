package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import org.junit.jupiter.api.Test;

/** Misuse of the API, each case in its own child JVM so that a crash fails the case, not the suite. */
class MisuseTest {
    @Test
    void twoThreadsShareOneParser() {
        ChildJvm.Result r = ChildJvm.run(MisuseProbe.class, "threads").assertClean("threads");
        assertEquals("consistent 40", r.stdout().trim());
    }

    @Test
    void closeDuringACallFailsTheCallerCleanly() {
        ChildJvm.Result r = ChildJvm.run(MisuseProbe.class, "close").assertClean("close");
        assertEquals("closed 20 freed 20", r.stdout().trim());
    }

    @Test
    void doubleFreeAndMadeUpHandlesAreRefused() {
        ChildJvm.Result r = ChildJvm.run(MisuseProbe.class, "raw").assertClean("raw");
        // One level-0 line per refused call: 9 bad handles times 12 calls, and the second free of "freed".
        long refusals = Arrays.stream(r.stdout().split("\n"))
                            .filter(l -> l.contains("which is not a live parser"))
                            .count();
        assertEquals(9 * 12 + 1, refusals, r.stdout());
        assertTrue(r.stdout().contains("\u001b[01;31m:0 FeedFile: refused the parser handle 0x1, which"),
            r.stdout());
    }

    @Test
    void cleanerFreesParsersNeverClosed() {
        ChildJvm.Result r = ChildJvm.run(MisuseProbe.class, "cleaner", "2000").assertClean("cleaner");
        assertEquals("freed 2000 of 2000", r.stdout().trim());
    }
}
