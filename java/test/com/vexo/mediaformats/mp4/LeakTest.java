package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Repeated feeds and frees do not grow the process once it is warm. */
class LeakTest {
    // A leaked index of the large input alone would add more than a megabyte per feed.
    private static final long ALLOWED_GROWTH = 24L << 20;

    @TempDir Path dir;

    @Test
    void residentMemoryStaysFlatAfterWarmUp() {
        List<String> args = new ArrayList<>(List.of("10", "30"));
        Fixtures.all().forEach(f -> args.add(f.file().toString()));
        Mp4Builder large = new Mp4Builder().track(Synthetic.VIDEO, true, 90000);
        for (int i = 0; i < 4; i++) {
            large.fragment(Mp4Builder.run(Synthetic.VIDEO, 15_000_000L * i, 5000, 3000, 3, 30));
        }
        args.add(Synthetic.write(dir, "large.mp4", large.build()).toString());
        ChildJvm.Result r = ChildJvm
                                .run(ChildJvm.testClassPath(),
                                    List.of("-Xms96m", "-Xmx96m", "-XX:+AlwaysPreTouch", "-XX:+UseSerialGC"),
                                    LeakProbe.class, args.toArray(new String[0]))
                                .assertClean("leak probe");
        String[] rss = r.stdout().trim().split(" ");
        long growth = Long.parseLong(rss[1]) - Long.parseLong(rss[0]);
        assertTrue(growth < ALLOWED_GROWTH, "resident set grew by " + growth + " bytes: " + r.stdout());
    }
}
