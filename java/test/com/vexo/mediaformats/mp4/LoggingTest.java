package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The logging switch, seen on the standard output of a fresh JVM per case. */
class LoggingTest {
    private static final String RESET = "\u001b[0m";
    private static final String END_OF_LINE = "\u001b[22;37m\n";
    private static final String FILE_BUFFER_WARNING =
        "\u001b[01;33m:0 GetInternalBuffer called on DataSourceFile" + END_OF_LINE;
    private static final String BOUNDS_FAILURE =
        "\u001b[01;31m:0 Bounds checks failed on the specified buffer" + END_OF_LINE;

    private record Case(String steps, String stdout) {}

    @TempDir Path dir;

    @Test
    void switchWritesExactlyTheExpectedBytes() {
        Path file = Synthetic.write(dir, "two.mp4", Synthetic.twoTracks());
        List<Case> cases = List.of(new Case("filebuffer,badchunk", ""), new Case("on,off", RESET),
            new Case("on,filebuffer,badchunk,off", FILE_BUFFER_WARNING + BOUNDS_FAILURE + RESET),
            new Case("on,on,filebuffer,off", RESET + FILE_BUFFER_WARNING + RESET),
            new Case("on,off,filebuffer,badchunk", RESET),
            new Case("off,on,badchunk,off,on,off", BOUNDS_FAILURE + RESET + RESET));
        for (Case c : cases) {
            ChildJvm.Result r =
                ChildJvm.run(LoggingProbe.class, c.steps(), file.toString()).assertClean(c.steps());
            assertEquals(c.stdout(), r.stdout(), c.steps());
        }
    }

    private record SinkCase(String steps, String stdout, String sunk) {}

    @Test
    void theJavaSinkLeavesTheConsoleSwitchAsItIs() {
        Path file = Synthetic.write(dir, "two.mp4", Synthetic.twoTracks());
        String bounds = "0 Bounds checks failed on the specified buffer\n";
        List<SinkCase> cases = List.of(
            new SinkCase("sink,on,filebuffer,badchunk,off,badchunk", FILE_BUFFER_WARNING + BOUNDS_FAILURE + RESET,
                "2 GetInternalBuffer called on DataSourceFile\n" + bounds + bounds),
            new SinkCase("on,sink,off,on,badchunk,nosink,badchunk,off", RESET + BOUNDS_FAILURE + BOUNDS_FAILURE + RESET,
                bounds),
            new SinkCase("sink,nosink,filebuffer,badchunk", "", ""));
        for (SinkCase c : cases) {
            ChildJvm.Result r =
                ChildJvm.run(LoggingProbe.class, c.steps(), file.toString()).assertClean(c.steps());
            assertEquals(c.stdout(), r.stdout(), c.steps());
            assertEquals(c.sunk(), r.stderr(), c.steps());
        }
    }
}
