package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Application class sets that do not match what the library looks up: only the entry points that need
 * the broken class fail, each with its log line and no pending exception, every call retries, and the
 * rest keep working.
 */
class HostileClassTest {
    private static final String TRACK_INFO =
        "Unable to initialize `com/vexo/mediaformats/mp4/Track` class info";
    private static final String FRAME_INFO =
        "Unable to initialize `com/vexo/mediaformats/mp4/InternalFrame` class info";

    /** A class set, and for each call that must fail the level-0 or level-6 lines it logs. */
    private record Variant(String name, Map<String, List<String>> failing) {}

    @TempDir Path dir;

    @Test
    void brokenClassSetsFailOnlyTheirEntryPoints() {
        List<String> trackLines = List.of(fatal("TrackClassInfo::Init failed"), fatal(TRACK_INFO));
        List<String> frameLines = List.of(fatal("FrameClassInfo::Init failed"), fatal(FRAME_INFO));
        List<Variant> variants = List.of(
            new Variant("track_missing_frames_count",
                Map.of("GetTrack", trackLines, "GetTrackNoFrames", trackLines, "GetFrames", trackLines)),
            new Variant("frame_int_dts",
                Map.of("GetTrack", frameLines, "GetTrackNoFrames", frameLines, "GetFrames", frameLines,
                    "GetFrame", frameLines)),
            new Variant("bounds_abstract",
                Map.of("GetInfo", List.of(finest("Exception occurred while instantiating a java Bounds")))),
            new Variant("trackformat_missing_codec",
                Map.of("GetTrackFormat",
                    List.of(fatal("TrackFormatClassInfo::Init failed"),
                        fatal("Unable to initialize `com/vexo/mediaformats/mp4/TrackFormat` class info")))),
            new Variant("traf_missing_duration",
                Map.of("GetInfo",
                    List.of(fatal("TRAFClassInfo::Init failed"),
                        fatal("Unable to initialize the info classes")))));
        Path file = Synthetic.write(dir, "two.mp4", Synthetic.twoTracks());
        for (Variant v : variants) {
            Path classes = Path.of(System.getProperty("vexo.hostile"), v.name());
            assertTrue(Files.isDirectory(classes), classes.toString());
            String classPath = classes + ":" + ChildJvm.testClassPath();
            ChildJvm.Result r = ChildJvm.run(classPath, List.of(), HostileClassProbe.class, file.toString())
                                    .assertClean(v.name());
            StringBuilder results = new StringBuilder();
            StringBuilder log = new StringBuilder();
            for (int round = 0; round < HostileClassProbe.ROUNDS; round++) {
                for (String call : HostileClassProbe.CALLS) {
                    List<String> lines = v.failing().get(call);
                    results.append(call).append(lines == null ? "=ok\n" : "=failed\n");
                    if (lines != null) {
                        lines.forEach(log::append);
                    }
                }
            }
            assertEquals(results.toString(), r.stderr(), v.name() + " results");
            assertEquals(log + "\u001b[0m", r.stdout(), v.name() + " log");
        }
    }

    private static String fatal(String message) { return "\u001b[01;31m:0 " + message + "\u001b[22;37m\n"; }

    private static String finest(String message) { return "\u001b[22;37m:0 " + message + "\u001b[22;37m\n"; }
}
