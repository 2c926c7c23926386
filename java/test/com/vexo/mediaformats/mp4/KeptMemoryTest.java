package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;

/** The kept-memory cap from Java: the API, the system property read at load, and free-all. */
class KeptMemoryTest {
    private static final long DEFAULT_CAP = 64L << 20;

    /** 20,000 frames: storage large enough to be kept once its parser is closed. */
    private static byte[] manyFrames() {
        long[] sizes = new long[20000];
        Arrays.fill(sizes, 1);
        return Synthetic.sizes(sizes);
    }

    @Test
    void theCapIsSetReadAndHeldAndFreeAllEmptiesIt() throws Exception {
        long before = Utils.keptMemory();
        try {
            assertEquals(DEFAULT_CAP, before, "the default cap");
            byte[] bytes = manyFrames();
            for (long cap : new long[] {8L << 20, 0, DEFAULT_CAP}) {
                Utils.setKeptMemory(cap);
                assertEquals(cap, Utils.keptMemory());
                try (Parser parser = new Parser()) {
                    parser.feed(bytes);
                    assertEquals(20000, parser.track(Synthetic.VIDEO).orElseThrow().frames().size());
                }
                long kept = Utils.keptMemoryInUse();
                assertTrue(kept <= cap, "kept " + kept + " under the cap " + cap);
                assertTrue(cap == 0 || kept > 0, "a closed parser's storage is kept under cap " + cap);
                Utils.freeKeptMemory();
                assertEquals(0, Utils.keptMemoryInUse());
            }
            assertThrows(IllegalArgumentException.class, () -> Utils.setKeptMemory(-1));
        } finally {
            Utils.setKeptMemory(before);
        }
    }

    @Test
    void thePropertySetsTheCapWhenTheLibraryLoads() {
        record Case(String value, String printed) {}
        List<Case> cases = List.of(new Case("0", "cap 0"), new Case("12345", "cap 12345"),
            new Case(" 1048576 ", "cap 1048576"),
            new Case("64m", "refused: -Dvexo.mp4parser.keptMemory=64m is not a number of bytes; set it to 0 (keep"
                    + " nothing) or more"),
            new Case("-1", "refused: -Dvexo.mp4parser.keptMemory=-1 is not a number of bytes; set it to 0 (keep"
                    + " nothing) or more"));
        for (Case c : cases) {
            ChildJvm.Result r = ChildJvm.run(ChildJvm.testClassPath(),
                List.of("-D" + Utils.KEPT_MEMORY_PROPERTY + "=" + c.value()), KeptMemoryProbe.class);
            r.assertClean(c.value());
            assertEquals(c.printed() + "\n" + c.printed() + "\n", r.stdout(), c.value());
        }
    }
}
