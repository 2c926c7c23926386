package com.vexo.mediaformats.mp4.info;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;

/**
 * Reads the integer fields whose positions the index reports ({@link Bounds}) from an input: the movie,
 * track and media header times, timescales and durations, the fragments' sequence numbers and base decode
 * times. Positions count from the first byte of the input that was indexed, so read from that same input.
 */
@FunctionalInterface
public interface FieldReader {
    /**
     * Reads a big-endian unsigned integer.
     *
     * @param offset first byte, from the start of the input
     * @param width number of bytes, 1 to 8
     * @return the value
     * @throws IOException if the bytes lie outside the input or cannot be read
     */
    long read(long offset, int width) throws IOException;

    /**
     * Reads fields from a complete input held in an array.
     *
     * @param input the bytes that were indexed
     * @return the reader
     */
    static FieldReader of(byte[] input) { return FieldAccess.of(ByteBuffer.wrap(input)); }

    /**
     * Reads fields from a buffer holding the input from its index 0; the buffer's position and limit are
     * ignored and left as they are.
     *
     * @param input the bytes that were indexed
     * @return the reader
     */
    static FieldReader of(ByteBuffer input) { return FieldAccess.of(input); }

    /**
     * Reads fields from a file through positional reads; the channel's position is left as it is.
     *
     * @param input a channel on the file that was indexed
     * @return the reader
     */
    static FieldReader of(FileChannel input) { return FieldAccess.of(input); }
}
