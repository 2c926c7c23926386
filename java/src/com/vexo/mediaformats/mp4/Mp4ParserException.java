package com.vexo.mediaformats.mp4;

import java.io.IOException;

/**
 * A failure reported by the native parser, or by the Java side of the binding, with its result code and
 * a {@link Reason} a program can act on.
 *
 * <p>The code is the library's 32-bit result code read as a Java int ({@link ResultCode} has a constant for
 * each); its text comes from the library. One code can have several causes (a file cut short, an empty
 * input and a progressive file all read "Need more data"), so the reason is diagnosed from the input
 * itself where the code alone does not tell, and {@link #detail()} says where.
 *
 * <p>The message reads {@code OPERATION failed: 0xCODE TEXT}, followed by the diagnosis when there is one.
 */
public final class Mp4ParserException extends IOException {
    private static final long serialVersionUID = 2L;

    /** Why an input was refused or an operation failed, as far as the library and its input tell. */
    public enum Reason {
        /** The input holds no bytes. */
        EMPTY_INPUT,
        /** The input does not start with an MP4 box (another format, or random bytes). */
        NOT_MP4,
        /**
           A progressive (non-fragmented) file, with its sample tables in {@code moov}, which the rules in
           use refuse.
         */
        PROGRESSIVE,
        /** The input ends inside a box: a file or stream cut short; {@link #detail()} says where. */
        TRUNCATED,
        /** Fragments without the {@code moov} box that declares their tracks. */
        NO_MOVIE_HEADER,
        /** A box whose size or layout is wrong, or a mandatory box that is missing. */
        MALFORMED,
        /**
           Something valid MP4 may hold that the library does not read (a sample table, a {@code trun}
           version, too many samples).
         */
        UNSUPPORTED,
        /** A movie without an audio or video track, or with repeated track IDs. */
        NO_TRACKS,
        /** Codec configuration ({@code avcC}, {@code esds}, sample descriptions) that cannot be read. */
        INVALID_CODEC_CONFIGURATION,
        /** A call made out of order (nothing fed yet) or with invalid arguments. */
        INVALID_CALL,
        /** The data source could not be opened or read. */
        INPUT_UNAVAILABLE,
        /** A failure on the Java side of the binding, such as reading frame bytes back. */
        JAVA_SIDE,
        /** Any other code. */
        OTHER
    }

    /** The result code. */
    private final int code;
    /** The text of the code. */
    private final String description;
    /** The reason. */
    private final Reason reason;
    /** Where and what, from the input; empty when nothing more is known. */
    private final String detail;

    /**
     * Creates the exception for a result code, looking up the code's text in the library; the reason
     * follows from the code alone.
     *
     * @param operation what failed, for the message
     * @param code the result code, never 0
     */
    public Mp4ParserException(String operation, int code) {
        this(operation, code, Utils.getErrorDescription(code), reasonOf(code), "", null);
    }

    Mp4ParserException(
        String operation, int code, String description, Reason reason, String detail, Throwable cause) {
        super(message(operation, code, description, detail), cause);
        this.code = code;
        this.description = description;
        this.reason = reason;
        this.detail = detail;
    }

    /** The exception for a code, with the reason diagnosed from the input the code came from. */
    static Mp4ParserException diagnosed(String operation, int code, FrameSource input, InputRules rules) {
        Diagnosis d = Diagnosis.of(code, input, rules);
        return new Mp4ParserException(
            operation, code, Utils.getErrorDescription(code), d.reason(), d.detail(), null);
    }

    /**
     * Creates the exception for a failure on the Java side (for example an I/O error while reading frame
     * bytes), carrying the library's generic Java-side code.
     *
     * @param operation what failed
     * @param detail what went wrong
     * @param cause the underlying failure, or null
     * @return the exception
     */
    static Mp4ParserException javaSide(String operation, String detail, Throwable cause) {
        int code = (int) Utils.getGenericJavaErrorCode();
        return new Mp4ParserException(
            operation, code, Utils.getErrorDescription(code), Reason.JAVA_SIDE, detail, cause);
    }

    private static String message(String operation, int code, String description, String detail) {
        String text = String.format("%s failed: 0x%08x %s", operation, code, description);
        return detail.isEmpty() ? text : text + ": " + detail;
    }

    /** The reason a code gives on its own, before looking at the input. */
    static Reason reasonOf(int code) {
        return switch (ResultCode.of(code).orElse(ResultCode.PARSER_OK)) {
            case NEED_MORE_DATA -> Reason.TRUNCATED;
            case INCORRECT_ATOM_SIZE, INCORRECT_ATOM_STRUCTURE, MISSING_MANDATORY_ATOM -> Reason.MALFORMED;
            case NOT_IMPLEMENTED, FRAGMENT_ON_NON_FRAGMENTED, TOO_MANY_SAMPLES, TRUN_VERSION_UNSUPPORTED ->
                Reason.UNSUPPORTED;
            case NO_TRACKS, INVALID_TRACK_ID -> Reason.NO_TRACKS;
            case INVALID_CODEC_COUNT, INVALID_VIDEO_CODEC, INVALID_AUDIO_CODEC -> Reason.INVALID_CODEC_CONFIGURATION;
            case NO_VALID_SOURCE, INVALID_PARAMETERS, RANGE_NOT_AVAILABLE, JNI_INVALID_PARAMETERS,
                SOURCE_INVALID_PARAMETERS, SOURCE_PUT_NOT_SUPPORTED -> Reason.INVALID_CALL;
            case OPEN_SOURCE_FAILED, SOURCE_OPEN_FAILED, SOURCE_RANGE_NOT_AVAILABLE -> Reason.INPUT_UNAVAILABLE;
            case JNI_JAVA_SIDE -> Reason.JAVA_SIDE;
            default -> Reason.OTHER;
        };
    }

    /**
     * Returns the result code.
     *
     * @return the library's result code as a Java int (negative)
     */
    public int code() { return code; }

    /**
     * Returns the code's constant.
     *
     * @return the constant, or empty for a code no module defines
     */
    public java.util.Optional<ResultCode> resultCode() { return ResultCode.of(code); }

    /**
     * Returns the text of the code, as the library describes it.
     *
     * @return the description
     */
    public String description() { return description; }

    /**
     * Returns why the input was refused or the operation failed.
     *
     * @return the reason
     */
    public Reason reason() { return reason; }

    /**
     * Returns what the diagnosis found, for example where a truncated input ends.
     *
     * @return the detail, empty when there is none
     */
    public String detail() { return detail; }
}
