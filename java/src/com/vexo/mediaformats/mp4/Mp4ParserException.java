package com.vexo.mediaformats.mp4;

import java.io.IOException;

/**
 * A failure reported by the native parser, or by the Java side of the binding, with its result code.
 *
 * <p>The code is the library's 32-bit {@code ErrorCode} read as a Java int; its text comes from {@link
 * Utils#getErrorDescription(int)}.
 */
public final class Mp4ParserException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The result code. */
    private final int code;
    /** The text of the code. */
    private final String description;

    /**
     * Creates the exception for a result code, looking up the code's text in the library.
     *
     * @param operation what failed, for the message
     * @param code the result code, never 0
     */
    public Mp4ParserException(String operation, int code) {
        this(operation, code, Utils.getErrorDescription(code), null);
    }

    Mp4ParserException(String operation, int code, String description, Throwable cause) {
        super(String.format("%s failed: (%d) %s", operation, code, description), cause);
        this.code = code;
        this.description = description;
    }

    /**
     * Creates the exception for a failure on the Java side (for example an I/O error while reading frame
     * bytes), carrying the library's generic Java-side code.
     *
     * @param operation what failed
     * @param detail what went wrong, appended to the code's text
     * @param cause the underlying failure, or null
     * @return the exception
     */
    static Mp4ParserException javaSide(String operation, String detail, Throwable cause) {
        int code = (int) Utils.getGenericJavaErrorCode();
        return new Mp4ParserException(
            operation, code, Utils.getErrorDescription(code) + ": " + detail, cause);
    }

    /**
     * Returns the result code.
     *
     * @return the library's result code as a Java int (negative)
     */
    public int code() { return code; }

    /**
     * Returns the text of the code, as the library describes it.
     *
     * @return the description
     */
    public String description() { return description; }
}
