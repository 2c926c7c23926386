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
