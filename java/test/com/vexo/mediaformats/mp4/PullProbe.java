package com.vexo.mediaformats.mp4;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Path;
import java.util.concurrent.atomic.AtomicInteger;

/** Child JVM: feeds readers that misbehave at their first read and prints how each feed ended. */
public final class PullProbe {
    private PullProbe() {}

    interface Misread {
        int read(FileChannel file, long position, ByteBuffer into) throws IOException;
    }

    private static RangeReader reader(FileChannel file, boolean parallel, Misread misread) {
        AtomicInteger reads = new AtomicInteger();
        return new RangeReader() {
            @Override
            public long size() throws IOException {
                return file.size();
            }

            @Override
            public int read(long position, ByteBuffer into) throws IOException {
                if (reads.incrementAndGet() == 1) {
                    return misread.read(file, position, into);
                }
                return file.read(into, position);
            }

            @Override
            public boolean parallelReads() {
                return parallel;
            }
        };
    }

    private static void feed(String label, RangeReader reader) {
        try (Parser parser = new Parser()) {
            parser.feed(reader);
            System.out.println(label + ": indexed " + parser.tracks().size());
        } catch (Mp4ParserException e) {
            System.out.println(label + ": " + (e.getCause() != null ? "IOException cause " + e.getCause()
                                                                   : "Mp4ParserException " + e.getMessage()));
        } catch (IOException e) {
            System.out.println(label + ": IOException cause " + e.getCause());
        }
    }

    public static void main(String[] args) throws Exception {
        try (FileChannel file = FileChannel.open(Path.of(args[0]))) {
            feed("throws", reader(file, true, (f, p, into) -> { throw new IOException("disk on fire"); }));
            feed("runtime", reader(file, true, (f, p, into) -> { throw new IllegalStateException("bug in reader"); }));
            feed("more", reader(file, false, (f, p, into) -> into.remaining() + 7));
            feed("less", reader(file, false, (f, p, into) -> -1));
            feed("zero", reader(file, true, (f, p, into) -> 0));
            feed("size", new RangeReader() {
                @Override
                public long size() throws IOException {
                    throw new IOException("no size");
                }

                @Override
                public int read(long position, ByteBuffer into) {
                    return 0;
                }
            });
            Thread feeder = Thread.currentThread();
            feed("interrupted", reader(file, false, (f, p, into) -> {
                new Thread(feeder::interrupt).start();
                try {
                    Thread.sleep(60_000);
                    return 0;
                } catch (InterruptedException e) {
                    throw new java.io.InterruptedIOException("interrupted");
                }
            }));
            Thread.interrupted();
            feed("after all", reader(file, true, (f, p, into) -> f.read(into, p)));
        }
    }
}
