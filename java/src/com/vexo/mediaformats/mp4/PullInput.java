package com.vexo.mediaformats.mp4;

import java.io.IOException;
import java.nio.ByteBuffer;

/**
 * The library's side of a {@link RangeReader}: called from native code during a feed, it never lets an
 * exception through, and keeps the first one for the feed to throw once the library has returned.
 */
final class PullInput {
    /** What {@link #read} returns after the reader threw; the library ends the feed. */
    static final int FAILED = -2;

    private final RangeReader reader;
    private volatile Throwable failure;
    private long knownSize;

    PullInput(RangeReader reader) { this.reader = reader; }

    /** Called by the library: the size, or -1 after a failure. */
    long size() {
        try {
            long size = reader.size();
            if (size < 0) {
                fail(new IOException("the reader gave a negative size: " + size));
                return -1;
            }
            knownSize = size;
            return size;
        } catch (Throwable t) {
            fail(t);
            return -1;
        }
    }

    /**
     * Called by the library with a buffer over its own memory of exactly the length asked: the count read
     * (more than asked is passed on, for the library to refuse), -1 at the end, {@link #FAILED} after the
     * reader threw.
     */
    int read(long position, ByteBuffer into) {
        try {
            return reader.read(position, into);
        } catch (Throwable t) {
            fail(t);
            return FAILED;
        }
    }

    /** Called by the library: reads every range whole; their total, or {@link #FAILED}. */
    long readRanges(long[] positions, ByteBuffer[] into) {
        try {
            long total = 0;
            for (ByteBuffer buffer : into) {
                total += buffer.remaining();
            }
            reader.readRanges(positions, into);
            for (ByteBuffer buffer : into) {
                if (buffer.hasRemaining()) {
                    fail(new IOException("readRanges left a range short"));
                    return FAILED;
                }
            }
            return total;
        } catch (Throwable t) {
            fail(t);
            return FAILED;
        }
    }

    int maxRangesPerRead() {
        try {
            return Math.max(1, reader.maxRangesPerRead());
        } catch (RuntimeException e) {
            return 1;
        }
    }

    boolean parallelReads() {
        try {
            return reader.parallelReads();
        } catch (RuntimeException e) {
            return false;
        }
    }

    private void fail(Throwable t) {
        if (failure == null) {
            failure = t;
        }
        if (t instanceof InterruptedException || t instanceof java.nio.channels.ClosedByInterruptException) {
            Thread.currentThread().interrupt();
        }
    }

    /** The size the library was given. */
    long knownSize() { return knownSize; }

    /** The first exception the reader threw, or null. */
    Throwable failure() { return failure; }
}
