package com.vexo.mediaformats.mp4;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.SeekableByteChannel;
import java.util.Objects;

/**
 * A random-access input the parser reads at the positions it asks for: an HTTP client sending
 * {@code Range} requests, an object-store SDK, a channel. The parser reads the boxes that describe the
 * movie and its fragments, a few reads of each, never the media between them; {@link Parser#readFrame}
 * then reads single frames through the same reader.
 *
 * <p>During a feed the library calls the reader on the thread that called {@code feed}, and, when
 * {@link #parallelReads()} is true, also on its own read threads (several reads at once, for the
 * fragments a {@code sidx} or {@code mfra} lists ahead). A reader must not call the parser it feeds.
 * An exception it throws ends the feed; the feed then throws an {@link IOException} whose cause it is.
 */
public interface RangeReader {
    /**
     * The input's size in bytes, asked once per feed.
     *
     * @return the size
     * @throws IOException if the size cannot be known
     */
    long size() throws IOException;

    /**
     * Reads bytes at {@code position} into {@code into}, from its position up to its limit.
     *
     * @param position where in the input to read from
     * @param into receives the bytes; its position advances past those read
     * @return the number of bytes read (fewer than asked is allowed: the rest is asked for again), or -1
     *     at the end of the input
     * @throws IOException if reading fails
     */
    int read(long position, ByteBuffer into) throws IOException;

    /**
     * Whether {@link #read} may be called from several threads at once.
     *
     * @return true when concurrent reads are safe; false by default
     */
    default boolean parallelReads() { return false; }

    /**
     * How many ranges one {@link #readRanges} call may take (an HTTP reader asking for several byte
     * ranges in one request, say); with 1, the default, the parser calls only {@link #read}.
     *
     * @return the most ranges per call
     */
    default int maxRangesPerRead() { return 1; }

    /**
     * Reads several ranges whole: {@code into[i]} receives its remaining bytes from {@code positions[i]}.
     * The default reads them one by one with {@link #read}.
     *
     * @param positions where each range starts
     * @param into one buffer per range, filled from its position to its limit
     * @throws IOException if reading fails or the input ends before a range does
     */
    default void readRanges(long[] positions, ByteBuffer[] into) throws IOException {
        for (int i = 0; i < positions.length; ++i) {
            int start = into[i].position();
            while (into[i].hasRemaining()) {
                if (read(positions[i] + into[i].position() - start, into[i]) <= 0) {
                    throw new IOException("the input ended at " + (positions[i] + into[i].position() - start));
                }
            }
        }
    }

    /**
     * A reader over a channel, read at positions; it is not closed by the parser. A {@link FileChannel}
     * takes parallel reads, any other channel one read at a time.
     *
     * @param channel the channel
     * @return the reader
     */
    static RangeReader of(SeekableByteChannel channel) {
        Objects.requireNonNull(channel, "channel");
        if (channel instanceof FileChannel file) {
            return new RangeReader() {
                @Override
                public long size() throws IOException {
                    return file.size();
                }

                @Override
                public int read(long position, ByteBuffer into) throws IOException {
                    return file.read(into, position);
                }

                @Override
                public boolean parallelReads() {
                    return true;
                }
            };
        }
        return new RangeReader() {
            @Override
            public long size() throws IOException {
                synchronized (channel) {
                    return channel.size();
                }
            }

            @Override
            public int read(long position, ByteBuffer into) throws IOException {
                synchronized (channel) {
                    channel.position(position);
                    return channel.read(into);
                }
            }
        };
    }
}
