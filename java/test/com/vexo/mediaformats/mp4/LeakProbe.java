package com.vexo.mediaformats.mp4;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Child JVM with a fixed, pre-touched heap: feeds every input through every mode round after round, one
 * parser per round freed at its end, and prints the resident set size after the warm-up and at the end.
 *
 * <p>Arguments: warm-up rounds, measured rounds, then the input files.
 */
public final class LeakProbe {
    private LeakProbe() {}

    public static void main(String[] args) throws Exception {
        int warmUp = Integer.parseInt(args[0]);
        int measured = Integer.parseInt(args[1]);
        List<Path> files = new ArrayList<>();
        List<byte[]> inputs = new ArrayList<>();
        for (int i = 2; i < args.length; i++) {
            files.add(Path.of(args[i]));
            inputs.add(Files.readAllBytes(files.get(files.size() - 1)));
        }
        rounds(warmUp, files, inputs);
        long before = residentBytes();
        rounds(measured, files, inputs);
        System.out.println(before + " " + residentBytes());
    }

    private static void rounds(int count, List<Path> files, List<byte[]> inputs) throws Exception {
        for (int round = 0; round < count; round++) {
            try (Parser parser = new Parser()) {
                for (int i = 0; i < files.size(); i++) {
                    for (FeedMode mode : FeedMode.values()) {
                        try {
                            mode.feed(parser, files.get(i), inputs.get(i));
                        } catch (Mp4ParserException refused) {
                            // Refused inputs exercise the failure paths' clean-up.
                        }
                        parser.tracks();
                        parser.info();
                    }
                }
            }
        }
    }

    private static long residentBytes() throws IOException {
        String[] fields = Files.readString(Path.of("/proc/self/statm")).trim().split(" ");
        return Long.parseLong(fields[1]) * 4096;
    }
}
