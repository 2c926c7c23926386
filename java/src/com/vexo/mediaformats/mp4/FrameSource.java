package com.vexo.mediaformats.mp4;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;

/** Where a parser's frame bytes are read back from: the input that was fed, in whatever form it came. */
abstract class FrameSource {
    static final FrameSource NONE = new FrameSource() {
        @Override
        long size() {
            return 0;
        }

        @Override
        void copy(long offset, int length, ByteBuffer destination) {}

        @Override
        public String toString() {
            return "no input";
        }
    };

    /** Number of bytes of the input. */
    abstract long size() throws IOException;

    /** Copies a range that {@link #checkRange} accepted into {@code destination}. */
    abstract void copy(long offset, int length, ByteBuffer destination) throws IOException;

    void close() {}

    /** Offset before which the input's bytes were let go of (a followed stream's window), else 0. */
    long released() {
        return 0;
    }

    /**
     * Fails unless {@code [offset, offset + length)} lies within the input. Frame ranges come from the
     * index, which does not compare them with the input's size.
     */
    final void checkRange(long offset, long length) throws IOException {
        if (offset < released()) {
            throw new IOException(String.format("range [%d, +%d) was released", offset, length));
        }
        long size = size();
        if (offset < 0 || length < 0 || length > size - offset) {
            throw new IOException(
                String.format("range [%d, +%d) lies outside the input of %d bytes", offset, length, size));
        }
    }

    final void read(long offset, int length, ByteBuffer destination) throws IOException {
        checkRange(offset, length);
        copy(offset, length, destination);
    }

    /** The fed file, through positional reads on a channel opened on first use. */
    static final class FileFrames extends FrameSource {
        private final Path path;
        private FileChannel channel;

        private FileFrames(Path path, FileChannel channel) {
            this.path = path;
            this.channel = channel;
        }

        /**
         * Opens the file at once, so that a missing or unreadable file fails with the standard exception
         * naming it ({@link java.nio.file.NoSuchFileException}, {@link java.nio.file.AccessDeniedException}).
         */
        static FileFrames open(Path path) throws IOException {
            if (Files.isDirectory(path)) {
                throw new FileSystemException(path.toString(), null, "Is a directory");
            }
            return new FileFrames(path, FileChannel.open(path, StandardOpenOption.READ));
        }

        @Override
        long size() throws IOException {
            return channel().size();
        }

        @Override
        void copy(long offset, int length, ByteBuffer destination) throws IOException {
            ByteBuffer window = destination.slice().limit(length);
            while (window.hasRemaining()) {
                if (channel().read(window, offset + window.position()) < 0) {
                    throw new IOException(path + " ended early");
                }
            }
            destination.position(destination.position() + length);
        }

        private FileChannel channel() throws IOException {
            if (channel == null) {
                channel = FileChannel.open(path, StandardOpenOption.READ);
            }
            return channel;
        }

        @Override
        void close() {
            try {
                if (channel != null) {
                    channel.close();
                }
            } catch (IOException ignored) {
                // Read-only channel: nothing is lost when closing fails.
            }
        }

        @Override
        public String toString() {
            return "file " + path;
        }
    }

    /** The caller's array of a complete feed. */
    static final class ArrayFrames extends FrameSource {
        private final byte[] data;
        private final int base;
        private final int size;

        ArrayFrames(byte[] data, int base, int size) {
            this.data = data;
            this.base = base;
            this.size = size;
        }

        @Override
        long size() {
            return size;
        }

        @Override
        void copy(long offset, int length, ByteBuffer destination) {
            destination.put(data, base + (int) offset, length);
        }

        @Override
        public String toString() {
            return "array of " + size + " bytes";
        }
    }

    /**
     * The library's own copy of a chunked feed, through its direct buffer (null when nothing was fed).
     * While a stream is followed the buffer is replaced after each chunk, since appending may move the
     * library's storage, and the bytes before a window are released.
     */
    static final class BufferFrames extends FrameSource {
        private ByteBuffer buffer;
        private long released;

        BufferFrames(ByteBuffer buffer) { this.buffer = buffer; }

        void replace(ByteBuffer next) { buffer = next; }

        void release(long before) { released = Math.max(released, before); }

        @Override
        long released() {
            return released;
        }

        @Override
        long size() {
            return buffer == null ? 0 : buffer.capacity();
        }

        @Override
        void copy(long offset, int length, ByteBuffer destination) {
            destination.put(buffer.slice((int) offset, length));
        }

        @Override
        public String toString() {
            return "stream of " + size() + " bytes";
        }
    }

    /** A caller's random-access reader (or a channel wrapped in one), which frames are read through. */
    static final class RangeFrames extends FrameSource {
        private final RangeReader reader;
        private final AutoCloseable owned;
        private final long size;

        /** {@code owned}, when not null, is closed with this source (a channel the parser opened). */
        RangeFrames(RangeReader reader, long size, AutoCloseable owned) {
            this.reader = reader;
            this.size = size;
            this.owned = owned;
        }

        @Override
        long size() {
            return size;
        }

        @Override
        void copy(long offset, int length, ByteBuffer destination) throws IOException {
            ByteBuffer window = destination.slice().limit(length);
            while (window.hasRemaining()) {
                int asked = window.remaining();
                int got = reader.read(offset + window.position(), window);
                if (got <= 0 || got > asked) {
                    throw new IOException(got <= 0 ? "the input ended early" : "the reader read more than asked");
                }
            }
            destination.position(destination.position() + length);
        }

        @Override
        void close() {
            try {
                if (owned != null) {
                    owned.close();
                }
            } catch (Exception ignored) {
                // Read-only input: nothing is lost when closing fails.
            }
        }

        @Override
        public String toString() {
            return "reader of " + size + " bytes";
        }
    }
}
