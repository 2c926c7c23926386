package com.vexo.mediaformats.mp4;

import java.lang.System.Logger.Level;

/**
 * Sends the library's own log lines to Java: to a {@link System.Logger} (and so to whatever logging
 * framework the application routes it to), or to a callback.
 *
 * <p>Without a sink the library logs nothing to Java. The console switch {@link
 * Parser#activateInternalLogging(boolean)} is separate and unchanged: it writes coloured lines to file
 * descriptor 1 whatever the sink does, and a sink sees the same lines, as plain text with their level.
 *
 * <p>A line reaches the sink on the thread whose native call wrote it, just before that call returns.
 * Lines the sink itself causes (by calling the library) are dropped, and a sink that throws loses only
 * that line.
 *
 * <pre>{@code
 * NativeLog.toSystemLogger();                      // System.getLogger("com.vexo.mediaformats.mp4")
 * NativeLog.to((level, text) -> myLog.add(text));  // or any callback
 * NativeLog.off();
 * }</pre>
 */
public final class NativeLog {
    /** Name of the {@link System.Logger} that {@link #toSystemLogger()} writes to. */
    public static final String LOGGER_NAME = "com.vexo.mediaformats.mp4";

    /** Receives the library's log lines. */
    @FunctionalInterface
    public interface Sink {
        /**
         * Takes one line.
         *
         * @param level the library's level: 0 fatal, 1 error, 2 warning, 3 info, 4 debug, 5 fine, 6 finest
         * @param text the line, without colour codes or line end
         */
        void log(int level, String text);
    }

    private NativeLog() {}

    /** Sends every line to the {@link System.Logger} named {@value #LOGGER_NAME}, at {@link #level(int)}. */
    public static void toSystemLogger() {
        System.Logger logger = System.getLogger(LOGGER_NAME);
        to((level, text) -> logger.log(level(level), text));
    }

    /**
     * Sends every line to a callback, replacing any sink set before.
     *
     * @param sink the callback; null is the same as {@link #off()}
     */
    public static void to(Sink sink) {
        NativeLibrary.load();
        Utils.setLogSink(sink);
    }

    /** Stops sending lines to Java. */
    public static void off() { to(null); }

    /**
     * Maps a library level to a {@link System.Logger} level.
     *
     * @param level the library's level, 0 to 6
     * @return ERROR for 0 and 1, WARNING for 2, INFO for 3, DEBUG for 4 and 5, TRACE for 6 and above
     */
    public static Level level(int level) {
        return switch (level) {
            case 0, 1 -> Level.ERROR; case 2 -> Level.WARNING; case 3 -> Level.INFO; case 4, 5 -> Level.DEBUG;
                default -> level < 0 ? Level.ERROR:
                Level.TRACE;
        };
    }
}
