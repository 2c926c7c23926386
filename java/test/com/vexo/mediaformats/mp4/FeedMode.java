package com.vexo.mediaformats.mp4;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Path;

/** The ways a test feeds one input through the Java API. */
enum FeedMode {
    FILE {
        @Override
        void feed(Parser parser, Path file, byte[] bytes) throws Mp4ParserException {
            try {
                parser.feed(file);
            } catch (Mp4ParserException e) {
                throw e;
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        }
    },
    ARRAY {
        @Override
        void feed(Parser parser, Path file, byte[] bytes) throws Mp4ParserException {
            parser.feed(bytes);
        }
    },
    // The input in the middle of a larger array: offsets must count from the start of the range.
    ARRAY_RANGE {
        @Override
        void feed(Parser parser, Path file, byte[] bytes) throws Mp4ParserException {
            byte[] padded = new byte[bytes.length + 12];
            java.util.Arrays.fill(padded, (byte) 0x77);
            System.arraycopy(bytes, 0, padded, 7, bytes.length);
            parser.feed(padded, 7, bytes.length);
        }
    },
    STREAM {
        @Override
        void feed(Parser parser, Path file, byte[] bytes) throws Mp4ParserException {
            stream(parser, bytes, 1 << 16);
        }
    },
    STREAM_ODD_CHUNKS {
        @Override
        void feed(Parser parser, Path file, byte[] bytes) throws Mp4ParserException {
            stream(parser, bytes, 997);
        }
    };

    abstract void feed(Parser parser, Path file, byte[] bytes) throws Mp4ParserException;

    private static void stream(Parser parser, byte[] bytes, int chunk) throws Mp4ParserException {
        try {
            parser.feed(new ByteArrayInputStream(bytes), chunk);
        } catch (Mp4ParserException e) {
            throw e;
        } catch (IOException e) {
            // A stream over an array does not fail.
            throw new UncheckedIOException(e);
        }
    }
}
