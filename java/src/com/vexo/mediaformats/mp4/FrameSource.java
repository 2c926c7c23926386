package com.vexo.mediaformats.mp4;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.List;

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

        @Override
        Diagnosis diagnose(int code, int rules) {
            return null; // a stream still being fed: only the code can tell
        }
    };

    /** Number of bytes of the input. */
    abstract long size() throws IOException;

    /** Copies a range that {@link #checkRange} accepted into {@code destination}. */
    abstract void copy(long offset, int length, ByteBuffer destination) throws IOException;

    void close() {}

    /** The library's diagnosis of a refused input (see {@link Diagnosis}), or null when it tells nothing. */
    abstract Diagnosis diagnose(int code, int rules);

    /** Offset before which the input's bytes were let go of (a followed stream's window), else 0. */
    long released() { return 0; }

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
        Diagnosis diagnose(int code, int rules) {
            return Diagnosis.diagnose(code, rules, path.toString(), null, 0, 0, null);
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
        Diagnosis diagnose(int code, int rules) {
            return Diagnosis.diagnose(code, rules, null, data, base, size, null);
        }

        @Override
        public String toString() {
            return "array of " + size + " bytes";
        }
    }

    /**
     * The library's own copy of a chunked feed (nothing until {@link #replace} takes it). A Java buffer
     * holds at most 2 GiB less a byte, so the copy is seen through windows that start {@link #STRIDE}
     * apart, each as long as a buffer can be; a range is read from the windows it crosses. While a stream
     * is followed the windows are taken again after each chunk, since appending may move the library's
     * storage, from the one holding the first byte not released.
     */
    static final class BufferFrames extends FrameSource {
        static final long STRIDE = 1L << 30;
        private ByteBuffer[] windows = new ByteBuffer[0];
        private long size;
        private long released;

        /** Takes the windows of the library's copy of the parser's input. */
        void replace(long handle) {
            int first = (int) (released / STRIDE);
            List<ByteBuffer> found = new ArrayList<>();
            long end = 0;
            for (long at = first * STRIDE;; at += STRIDE) {
                ByteBuffer window = Parser.GetJNIBufferAt(handle, at);
                if (window == null) {
                    break;
                }
                found.add(window);
                end = at + window.capacity();
                if (window.capacity() < Integer.MAX_VALUE) {
                    break; // it reaches the end
                }
            }
            ByteBuffer[] next = new ByteBuffer[found.isEmpty() ? 0 : first + found.size()];
            for (int i = 0; i < found.size(); i++) {
                next[first + i] = found.get(i);
            }
            windows = next;
            size = end;
        }

        void release(long before) { released = Math.max(released, before); }

        @Override
        long released() {
            return released;
        }

        @Override
        long size() {
            return size;
        }

        @Override
        void copy(long offset, int length, ByteBuffer destination) {
            long at = offset;
            long end = offset + length;
            while (at < end) {
                // The window at or before: the last one reaches the end, the others cover a stride and more.
                int index = (int) Math.min(at / STRIDE, windows.length - 1);
                ByteBuffer window = windows[index];
                int within = (int) (at - index * STRIDE);
                int n = (int) Math.min(end - at, window.capacity() - within);
                destination.put(window.slice(within, n));
                at += n;
            }
        }

        @Override
        Diagnosis diagnose(int code, int rules) {
            // Bytes a followed stream let go of can no longer be walked, nor a copy beyond one window.
            if (released > 0 || windows.length > 1) {
                return null;
            }
            ByteBuffer copy = windows.length == 1 ? windows[0] : null; // none: nothing was fed
            return Diagnosis.diagnose(code, rules, null, null, 0, 0, copy);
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
        Diagnosis diagnose(int code, int rules) {
            return null; // a remote input is not read again to explain a code
        }

        @Override
        public String toString() {
            return "reader of " + size + " bytes";
        }
    }
}
