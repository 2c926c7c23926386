package com.vexo.mediaformats.mp4.info;

import java.io.IOException;
import java.util.Objects;

/**
 * A byte range of the input: where a header field, or the header or payload part, lies.
 *
 * <p>For a field, {@link #value(FieldReader)} reads what the input holds there. Two ranges are equal when
 * their offsets and sizes are.
 */
public final class Bounds {
    private long _offset;
    private long _size;

    // Made by the library without a constructor.
    private Bounds() {}

    /**
     * Returns the first byte of the range.
     *
     * @return the offset from the start of the input
     */
    public long offset() { return _offset; }

    /**
     * Returns the length of the range.
     *
     * @return the size in bytes
     */
    public long size() { return _size; }

    /**
     * Tells whether the range covers any byte (a track header's timescale range does not).
     *
     * @return true when {@link #size()} is not 0
     */
    public boolean isEmpty() { return _size == 0; }

    /**
     * Reads the field at this range from the input: a big-endian unsigned integer of {@link #size()} bytes.
     *
     * @param input the input the positions were reported for (a {@link FieldReader} over an array, a buffer,
     *     a file channel, or the parser's own input)
     * @return the value; 8-byte values from 2^63 up read as negative
     * @throws IOException if the range cannot be read
     * @throws IllegalStateException if the range is empty or wider than 8 bytes
     */
    public long value(FieldReader input) throws IOException {
        if (_size < 1 || _size > 8) {
            throw new IllegalStateException("no integer field lies at " + this);
        }
        return input.read(_offset, (int) _size);
    }

    @Override
    public boolean equals(Object other) {
        return other instanceof Bounds && ((Bounds) other)._offset == _offset
            && ((Bounds) other)._size == _size;
    }

    @Override
    public int hashCode() {
        return Objects.hash(_offset, _size);
    }

    @Override
    public String toString() {
        return "[" + _offset + ", +" + _size + ")";
    }
}
