package com.vexo.mediaformats.mp4;

import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * Child JVM for the cases of a service process that could hang or exhaust the machine; exits 0 and prints
 * one line when every check held, else throws. Modes:
 *
 * <ul>
 *   <li>{@code follow-close}: while one thread follows a stream that is fed by hand, another queries the
 *       parser between fragments and closes it; the follow must then end with IllegalStateException;
 *   <li>{@code follow-refeed}: the same, the other thread feeding the parser another input instead, which
 *       the parser then holds;
 *   <li>{@code large-stream}: a stream of one fragment over 2 GiB, made up as it is read, is fed by {@code
 *       feed(InputStream)} and frames on both sides of 2 GiB are read back.
 * </ul>
 */
public final class ServiceProbe {
    // A wait that only a hang reaches; no timing is measured.
    private static final long HANG_SECONDS = 60;

    private ServiceProbe() {}

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "follow-close" -> followInterrupted(false);
            case "follow-refeed" -> followInterrupted(true);
            case "large-stream" -> largeStream();
            default -> throw new IllegalArgumentException(args[0]);
        }
    }

    static void check(boolean condition, String what) {
        if (!condition) {
            throw new AssertionError(what);
        }
    }

    /** A stream whose bytes the test hands over one piece at a time; read blocks until the next piece. */
    static final class HandFedStream extends InputStream {
        private static final byte[] END = new byte[0];
        private final BlockingQueue<byte[]> pieces = new LinkedBlockingQueue<>();
        private byte[] current = new byte[0];
        private int position;

        void give(byte[] piece) { pieces.add(piece); }

        void end() { pieces.add(END); }

        @Override
        public int read() throws IOException {
            byte[] one = new byte[1];
            return read(one, 0, 1) < 0 ? -1 : one[0] & 0xff;
        }

        @Override
        public int read(byte[] b, int off, int len) throws IOException {
            if (position == current.length) {
                try {
                    current = pieces.take();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    throw new IOException(e);
                }
                position = 0;
                if (current == END) {
                    pieces.add(END);
                    return -1;
                }
            }
            int n = Math.min(len, current.length - position);
            System.arraycopy(current, position, b, off, n);
            position += n;
            return n;
        }
    }

    private static void followInterrupted(boolean refeed) throws Exception {
        Mp4Builder builder = new Mp4Builder().track(1, true, 90000);
        for (int i = 0; i < 3; i++) {
            builder.fragment(Mp4Builder.run(1, 90000L * i, 25, 3600, 200, 10));
        }
        byte[] file = builder.build();
        List<Integer> ends = fragmentEnds(file);
        HandFedStream stream = new HandFedStream();
        List<Long> seen = new ArrayList<>();
        CountDownLatch first = new CountDownLatch(1);
        ExecutorService threads = Executors.newCachedThreadPool(r -> {
            Thread t = new Thread(r);
            t.setDaemon(true);
            return t;
        });
        Parser parser = new Parser();
        Future<Boolean> follow = threads.submit(() -> parser.follow(stream, fragment -> {
            synchronized (seen) {
                seen.add(fragment.index());
            }
            first.countDown();
            return true;
        }));
        // The header and the first fragment: the listener gets fragment 0, then follow waits for input.
        stream.give(Arrays.copyOf(file, ends.get(1)));
        check(first.await(HANG_SECONDS, TimeUnit.SECONDS), "the first fragment never came");
        // Another thread's queries answer while follow waits.
        int[] ids = threads.submit(parser::trackIds).get(HANG_SECONDS, TimeUnit.SECONDS);
        check(Arrays.equals(ids, new int[] {1}), "trackIds " + Arrays.toString(ids));
        int frames = threads.submit(() -> parser.tracks().get(0).frames().size()).get(HANG_SECONDS, TimeUnit.SECONDS);
        check(frames == 25, "frames of the first fragment: " + frames);
        int moofs = threads.submit(() -> parser.info().moofs().size()).get(HANG_SECONDS, TimeUnit.SECONDS);
        check(moofs == 1, "moofs: " + moofs);
        // close() (or a feed) from another thread does not wait for the stream.
        byte[] other = Synthetic.twoTracks();
        threads.submit(() -> {
            if (refeed) {
                parser.feed(other);
            } else {
                parser.close();
            }
            return null;
        }).get(HANG_SECONDS, TimeUnit.SECONDS);
        // The next piece wakes the read: follow sees the parser closed and ends, the listener getting no more.
        stream.give(Arrays.copyOfRange(file, ends.get(1), ends.get(2)));
        try {
            follow.get(HANG_SECONDS, TimeUnit.SECONDS);
            throw new AssertionError("follow went on after close");
        } catch (ExecutionException e) {
            check(e.getCause() instanceof IllegalStateException, "follow ended with " + e.getCause());
        } catch (TimeoutException e) {
            throw new AssertionError("follow did not end after close", e);
        }
        synchronized (seen) {
            check(seen.equals(List.of(0L)), "fragments the listener saw: " + seen);
        }
        if (refeed) {
            check(Arrays.equals(parser.trackIds(), new int[] {1, 2}), "the new input stays");
            parser.close();
        }
        System.out.println(refeed ? "follow-refeed ok" : "follow-close ok");
    }

    /** Where the header ends, then where each fragment's mdat ends. */
    static List<Integer> fragmentEnds(byte[] bytes) {
        List<Integer> ends = new ArrayList<>();
        ByteBuffer b = ByteBuffer.wrap(bytes);
        for (int at = 0; bytes.length - at >= 8;) {
            String type = new String(bytes, at + 4, 4, java.nio.charset.StandardCharsets.US_ASCII);
            at += b.getInt(at);
            if (!type.equals("moof")) {
                ends.add(at);
            }
        }
        // The ftyp and moov are one chunk: the header.
        ends.remove(0);
        return ends;
    }

    /** The payload made up as it is read: a byte pattern of a prime period, so 2 GiB is not a multiple. */
    static final class LargeStream extends InputStream {
        static final int PERIOD = 65521;
        private static final byte[] PATTERN = new byte[2 * PERIOD];

        static {
            for (int i = 0; i < PATTERN.length; i++) {
                PATTERN[i] = (byte) ((i % PERIOD) * 31 + (i % PERIOD >>> 8));
            }
        }

        private final byte[] prefix;
        private final long end;
        private long position;

        LargeStream(byte[] prefix, long payload) {
            this.prefix = prefix;
            this.end = prefix.length + payload;
        }

        static byte at(long offset) { return PATTERN[(int) (offset % PERIOD)]; }

        @Override
        public int read() {
            byte[] one = new byte[1];
            return read(one, 0, 1) < 0 ? -1 : one[0] & 0xff;
        }

        @Override
        public int read(byte[] b, int off, int len) {
            if (position == end) {
                return -1;
            }
            int n = (int) Math.min(len, end - position);
            for (int done = 0; done < n;) {
                long at = position + done;
                int piece;
                if (at < prefix.length) {
                    piece = (int) Math.min(n - done, prefix.length - at);
                    System.arraycopy(prefix, (int) at, b, off + done, piece);
                } else {
                    piece = Math.min(n - done, PERIOD);
                    System.arraycopy(PATTERN, (int) (at % PERIOD), b, off + done, piece);
                }
                done += piece;
            }
            position += n;
            return n;
        }
    }

    private static void largeStream() throws Exception {
        // 2,100 frames of about 1 MiB: 2.05 GiB of payload, frames 2,048 and on lie past 2 GiB.
        Mp4Builder.Run run = Mp4Builder.run(1, 0, 2100, 3000, 1 << 20, 30);
        byte[] prefix = new Mp4Builder().track(1, true, 90000).prefixOfOneFragment(run);
        long payload = run.totalSize();
        check(prefix.length + payload > (1L << 31), "the stream is over 2 GiB");
        try (Parser parser = new Parser()) {
            parser.feed(new LargeStream(prefix, payload));
            List<InternalFrame> frames = parser.frames(1);
            check(frames.size() == 2100, "frames " + frames.size());
            int crossing = -1;
            for (int i = 0; i < frames.size(); i++) {
                InternalFrame f = frames.get(i);
                if (f.dataOffset() < (1L << 31) && f.dataOffset() + f.size() > (1L << 31)) {
                    crossing = i;
                }
            }
            check(crossing > 0, "a frame crosses 2 GiB");
            ByteBuffer into = ByteBuffer.allocate((1 << 20) + 8);
            for (int i : new int[] {0, crossing - 1, crossing, crossing + 1, frames.size() - 1}) {
                InternalFrame f = frames.get(i);
                into.clear();
                parser.readFrame(f, into);
                check(into.position() == f.size(), "frame " + i + " size");
                for (int k = 0; k < f.size(); k++) {
                    if (into.get(k) != LargeStream.at(f.dataOffset() + k)) {
                        throw new AssertionError("frame " + i + " byte " + k + " at " + (f.dataOffset() + k));
                    }
                }
            }
            check(parser.readFrame(frames.get(frames.size() - 1)).remaining() == frames.get(frames.size() - 1).size(),
                "the last frame as a new buffer");
        }
        System.out.println("large-stream ok");
    }
}
