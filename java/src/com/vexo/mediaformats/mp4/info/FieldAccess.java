package com.vexo.mediaformats.mp4.info;

import java.io.EOFException;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;

/** Reads and writes big-endian integer fields at absolute positions of an array, buffer or file. */
abstract class FieldAccess implements FieldReader {
    /** Writes the low {@code width} bytes of {@code value}, big-endian. */
    abstract void write(long offset, int width, long value) throws IOException;

    /** Number of bytes of the input. */
    abstract long size() throws IOException;

    static FieldAccess of(ByteBuffer buffer) { return new BufferAccess(buffer); }

    static FieldAccess of(FileChannel channel) { return new ChannelAccess(channel); }

    final void checkRange(long offset, int width) throws IOException {
        if (width < 1 || width > 8) {
            throw new IllegalArgumentException("field width " + width + " is not 1 to 8 bytes");
        }
        long size = size();
        if (offset < 0 || offset > size - width) {
            throw new EOFException(
                String.format("field [%d, +%d) lies outside the input of %d bytes", offset, width, size));
        }
    }

    static long decode(ByteBuffer bytes, int at, int width) {
        long value = 0;
        for (int i = 0; i < width; i++) {
            value = value << 8 | (bytes.get(at + i) & 0xFF);
        }
        return value;
    }

    static void encode(ByteBuffer bytes, int at, int width, long value) {
        for (int i = width - 1; i >= 0; i--, value >>>= 8) {
            bytes.put(at + i, (byte) value);
        }
    }

    private static final class BufferAccess extends FieldAccess {
        private final ByteBuffer buffer;

        // A view of its own: absolute access stops at the limit, which the caller keeps.
        BufferAccess(ByteBuffer buffer) { this.buffer = buffer.duplicate().clear(); }

        @Override
        long size() {
            return buffer.capacity();
        }

        @Override
        public long read(long offset, int width) throws IOException {
            checkRange(offset, width);
            return decode(buffer, (int) offset, width);
        }

        @Override
        void write(long offset, int width, long value) throws IOException {
            checkRange(offset, width);
            encode(buffer, (int) offset, width, value);
        }
    }

    private static final class ChannelAccess extends FieldAccess {
        private final FileChannel channel;

        ChannelAccess(FileChannel channel) { this.channel = channel; }

        @Override
        long size() throws IOException {
            return channel.size();
        }

        @Override
        public long read(long offset, int width) throws IOException {
            checkRange(offset, width);
            ByteBuffer bytes = ByteBuffer.allocate(width);
            while (bytes.hasRemaining()) {
                if (channel.read(bytes, offset + bytes.position()) < 0) {
                    throw new EOFException("the file ended before byte " + (offset + width));
                }
            }
            return decode(bytes, 0, width);
        }

        @Override
        void write(long offset, int width, long value) throws IOException {
            checkRange(offset, width);
            ByteBuffer bytes = ByteBuffer.allocate(width);
            encode(bytes, 0, width, value);
            while (bytes.hasRemaining()) {
                channel.write(bytes, offset + bytes.position());
            }
        }
    }
}
