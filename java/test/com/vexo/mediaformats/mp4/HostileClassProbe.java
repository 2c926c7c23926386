package com.vexo.mediaformats.mp4;

import java.util.List;

/**
 * Child JVM, run with a broken class set in front of the real jar: makes every query twice with the log
 * on and prints each result to standard error, leaving standard output to the library's log.
 *
 * <p>Argument: a fragmented MP4 file whose track 1 has frames.
 */
public final class HostileClassProbe {
    static final List<String> CALLS =
        List.of("GetTrackIds", "GetInfo", "GetTrack", "GetTrackNoFrames", "GetFrames", "GetFrame", "GetTrackFormat");
    static final int ROUNDS = 2;

    private HostileClassProbe() {}

    public static void main(String[] args) {
        long h = Parser.MP4ParserInit();
        if (Parser.FeedFile(h, args[0]) != 0) {
            throw new AssertionError("FeedFile");
        }
        Parser.activateInternalLogging(true);
        for (int round = 0; round < ROUNDS; round++) {
            for (String call : CALLS) {
                System.err.println(call + "=" + (run(h, call) ? "ok" : "failed"));
            }
        }
        Parser.activateInternalLogging(false);
        Parser.MP4ParserFree(h);
    }

    private static boolean run(long h, String call) {
        return switch (call) {
            case "GetTrackIds" -> Parser.GetTrackIds(h) != null;
            case "GetInfo" -> Parser.GetInfo(h) != null;
            case "GetTrack" -> Parser.GetTrack(h, 1, true, new Track());
            case "GetTrackNoFrames" -> Parser.GetTrack(h, 1, false, new Track());
            case "GetFrames" -> Parser.GetFrames(h, 1, new Track());
            case "GetFrame" -> Parser.GetFrame(h, 1, 0, new Track(), new InternalFrame());
            case "GetTrackFormat" -> Parser.GetTrackFormat(h, 1) != null;
            default -> throw new IllegalArgumentException(call);
        };
    }
}
