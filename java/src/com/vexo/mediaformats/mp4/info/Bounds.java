package com.vexo.mediaformats.mp4.info;

/** A byte range of the input: where a header field, or the header or payload part, lies. */
public final class Bounds {
    private long _offset;
    private long _size;

    Bounds() {}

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

    @Override
    public String toString() {
        return "[" + _offset + ", +" + _size + ")";
    }
}
