package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertFalse;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The committed sample files of tests/data, with what their README says the parser answers and the
 * demuxer's reference frames beside them.
 */
final class Fixtures {
    /** One reference packet: a line of NAME.frames.tsv. */
    record RefFrame(int trackId, long offset, long size, long dts, long cts, long duration, boolean key) {}

    /** One reference stream: a line of NAME.streams.tsv. */
    record RefStream(int trackId, boolean video, long timescale) {}

    /** A sample file and its expected parser result: 0 for accepted, else the full code. */
    record Fixture(String name, Path file, int expectedCode) {
        boolean accepted() {
            return expectedCode == 0;
        }

        byte[] bytes() {
            try {
                return Files.readAllBytes(file);
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        }

        /** Reference frames by track ID, each list in decode order. */
        Map<Integer, List<RefFrame>> frames() {
            Map<Integer, List<RefFrame>> byTrack = new TreeMap<>();
            for (String[] row : table(name + ".frames.tsv")) {
                RefFrame f = new RefFrame(Integer.parseInt(row[1]), Long.parseLong(row[2]),
                    Long.parseLong(row[3]), Long.parseLong(row[4]), Long.parseLong(row[5]),
                    Long.parseLong(row[6]), row[7].equals("1"));
                byTrack.computeIfAbsent(f.trackId(), k -> new ArrayList<>()).add(f);
            }
            byTrack.values().forEach(l -> l.sort((a, b) -> Long.compare(a.dts(), b.dts())));
            return byTrack;
        }

        Map<Integer, RefStream> streams() {
            Map<Integer, RefStream> byTrack = new TreeMap<>();
            for (String[] row : table(name + ".streams.tsv")) {
                byTrack.put(Integer.parseInt(row[1]),
                    new RefStream(Integer.parseInt(row[1]), row[2].equals("video"), Long.parseLong(row[5])));
            }
            return byTrack;
        }
    }

    // A README table row: | `NAME.mp4` | ... | accepted | or | ... | refused, code 5 (0x80020005 ...) |
    private static final Pattern ROW = Pattern.compile(
        "^\\| `([\\w.-]+)\\.mp4` \\|.*\\| (accepted|refused, code \\d+ \\(0x([0-9a-fA-F]{8})).*$");

    private Fixtures() {}

    static Path dataDir() { return Path.of(System.getProperty("vexo.testdata", "tests/data")); }

    /** Every fixture the README lists, in its order. */
    static List<Fixture> all() {
        List<Fixture> fixtures = new ArrayList<>();
        try {
            for (String line : Files.readAllLines(dataDir().resolve("README.md"))) {
                Matcher m = ROW.matcher(line);
                if (m.matches()) {
                    int code = m.group(3) == null ? 0 : (int) Long.parseLong(m.group(3), 16);
                    fixtures.add(new Fixture(m.group(1), dataDir().resolve(m.group(1) + ".mp4"), code));
                }
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        assertFalse(fixtures.isEmpty(), "no fixture rows in " + dataDir().resolve("README.md"));
        return fixtures;
    }

    static List<Fixture> accepted() { return all().stream().filter(Fixture::accepted).toList(); }

    private static List<String[]> table(String file) {
        try {
            List<String> lines = Files.readAllLines(dataDir().resolve(file));
            return lines.stream().skip(1).filter(l -> !l.isBlank()).map(l -> l.split("\t")).toList();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
}
