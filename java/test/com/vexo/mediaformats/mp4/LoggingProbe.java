package com.vexo.mediaformats.mp4;

/**
 * Child JVM: runs a comma-separated list of steps that switch the library's log or make it log, leaving
 * standard output to the library alone; the lines a Java sink received go to standard error at the end.
 *
 * <p>Arguments: the steps, and an MP4 file for the {@code filebuffer} step.
 */
public final class LoggingProbe {
    private LoggingProbe() {}

    public static void main(String[] args) {
        long h = Parser.MP4ParserInit();
        StringBuilder sunk = new StringBuilder();
        for (String step : args[0].split(",")) {
            switch (step) {
                case "on" -> Parser.activateInternalLogging(true);
                case "off" -> Parser.activateInternalLogging(false);
                case "sink" -> NativeLog.to((level, text) -> sunk.append(level).append(' ').append(text).append('\n'));
                case "nosink" -> NativeLog.off();
                case "filebuffer" -> {
                    check(Parser.FeedFile(h, args[1]) == 0, "FeedFile");
                    check(Parser.GetJNIBuffer(h) == null, "no buffer over a file");
                }
                case "badchunk" -> {
                    Parser.FeedDataBegin(h);
                    check(Parser.FeedDataChunk(h, new byte[10], 5, 6) == 0x80050002, "bounds refused");
                }
                default -> throw new IllegalArgumentException(step);
            }
        }
        Parser.MP4ParserFree(h);
        // What the Java sink received goes to standard error, standard output being the console's.
        System.err.print(sunk);
    }

    private static void check(boolean ok, String what) {
        if (!ok) {
            throw new AssertionError(what);
        }
    }
}
