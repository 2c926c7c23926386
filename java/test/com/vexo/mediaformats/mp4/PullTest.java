package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileSystem;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Inputs read through a channel or a reader, at the positions the parser asks for. */
class PullTest {
    @TempDir Path dir;

    private static final List<String> FILES = List.of("remote/frag_mfra_long.mp4", "remote/frag_sidx_long.mp4",
        "av_many_fragments.mp4", "video_bframes.mp4",
        "progressive/moov_at_end_av.mp4", "progressive/faststart_av.mp4", "iso/dash.mp4", "iso/cmaf.mp4");

    private static String byPath(Path file) throws Exception {
        try (Parser parser = Parser.open(file)) {
            return Digest.of(parser);
        }
    }

    /** A channel that counts what is read through it, and whether it was ever read whole. */
    private static final class CountingChannel implements SeekableByteChannel {
        private final SeekableByteChannel channel;
        final AtomicLong reads = new AtomicLong();
        final AtomicLong bytes = new AtomicLong();

        CountingChannel(SeekableByteChannel channel) { this.channel = channel; }

        @Override
        public int read(ByteBuffer dst) throws IOException {
            int got = channel.read(dst);
            reads.incrementAndGet();
            bytes.addAndGet(Math.max(got, 0));
            return got;
        }

        @Override
        public int write(ByteBuffer src) throws IOException { throw new IOException("read-only"); }

        @Override
        public long position() throws IOException { return channel.position(); }

        @Override
        public SeekableByteChannel position(long newPosition) throws IOException {
            channel.position(newPosition);
            return this;
        }

        @Override
        public long size() throws IOException { return channel.size(); }

        @Override
        public SeekableByteChannel truncate(long size) throws IOException { throw new IOException("read-only"); }

        @Override
        public boolean isOpen() { return channel.isOpen(); }

        @Override
        public void close() throws IOException { channel.close(); }
    }

    @Test
    void aChannelIndexesAsTheFileByPath() throws Exception {
        for (String name : FILES) {
            Path file = Fixtures.dataDir().resolve(name);
            String expected = byPath(file);
            try (FileChannel channel = FileChannel.open(file); Parser parser = Parser.open(channel)) {
                assertEquals(expected, Digest.of(parser), name + " through a FileChannel");
            }
            try (CountingChannel channel = new CountingChannel(Files.newByteChannel(file));
                 Parser parser = new Parser()) {
                parser.feed(channel);
                long indexing = channel.bytes.get();
                assertEquals(expected, Digest.of(parser), name + " through a plain channel");
                assertTrue(indexing <= Files.size(file), name + ": " + indexing);
            }
        }
    }

    /** Reads several ranges a call, from any number of threads, and counts the calls. */
    private static final class RangesReader implements RangeReader {
        private final FileChannel file;
        final AtomicLong rangeCalls = new AtomicLong();

        RangesReader(FileChannel file) { this.file = file; }

        @Override
        public long size() throws IOException { return file.size(); }

        @Override
        public int read(long position, ByteBuffer into) throws IOException { return file.read(into, position); }

        @Override
        public boolean parallelReads() { return true; }

        @Override
        public int maxRangesPerRead() { return 4; }

        @Override
        public void readRanges(long[] positions, ByteBuffer[] into) throws IOException {
            rangeCalls.incrementAndGet();
            RangeReader.super.readRanges(positions, into);
        }
    }

    @Test
    void aReaderOfSeveralRangesACallIndexesAsTheFileByPath() throws Exception {
        for (String name : List.of("remote/frag_mfra_long.mp4", "remote/frag_sidx_long.mp4")) {
            Path file = Fixtures.dataDir().resolve(name);
            try (FileChannel channel = FileChannel.open(file)) {
                RangesReader reader = new RangesReader(channel);
                try (Parser parser = Parser.open(reader)) {
                    assertTrue(reader.rangeCalls.get() > 0, name + ": the fragments were read a batch at a time");
                    assertEquals(byPath(file), Digest.of(parser), name);
                }
            }
        }
    }

    @Test
    void aZipEntryIsReadThroughItsChannel() throws Exception {
        Path zip = dir.resolve("inputs.zip");
        try (FileSystem fs = FileSystems.newFileSystem(URI.create("jar:" + zip.toUri()), Map.of("create", "true"))) {
            for (String name : FILES) {
                Path entry = fs.getPath("/" + name.replace('/', '_'));
                Files.copy(Fixtures.dataDir().resolve(name), entry);
                assertEquals(byPath(Fixtures.dataDir().resolve(name)), byPath(entry), name + " in a zip");
            }
        }
    }

    /** Range requests with the JDK's client, one per read. */
    private static final class HttpRangeReader implements RangeReader {
        private final HttpClient client = HttpClient.newHttpClient();
        private final URI uri;
        final AtomicLong requests = new AtomicLong();

        HttpRangeReader(URI uri) { this.uri = uri; }

        @Override
        public long size() throws IOException {
            HttpResponse<Void> head = send(HttpRequest.newBuilder(uri).method("HEAD", HttpRequest.BodyPublishers.noBody())
                .build(), HttpResponse.BodyHandlers.discarding());
            return head.headers().firstValueAsLong("content-length").orElseThrow(() -> new IOException("no size"));
        }

        @Override
        public int read(long position, ByteBuffer into) throws IOException {
            String range = "bytes=" + position + "-" + (position + into.remaining() - 1);
            HttpResponse<byte[]> response =
                send(HttpRequest.newBuilder(uri).header("Range", range).build(), HttpResponse.BodyHandlers.ofByteArray());
            if (response.statusCode() != 206) {
                throw new IOException("HTTP status " + response.statusCode() + " for " + range);
            }
            byte[] body = response.body();
            int n = Math.min(body.length, into.remaining());
            into.put(body, 0, n);
            return n;
        }

        @Override
        public boolean parallelReads() { return true; }

        private <T> HttpResponse<T> send(HttpRequest request, HttpResponse.BodyHandler<T> body) throws IOException {
            requests.incrementAndGet();
            try {
                return client.send(request, body);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new java.io.InterruptedIOException("interrupted");
            }
        }
    }

    @Test
    void aReaderOverHttpIndexesAsTheFileByPath() throws Exception {
        Path script = Fixtures.dataDir().resolve("../remote/nginx.sh").normalize();
        Process nginx = new ProcessBuilder("bash", script.toString(), "serve", Fixtures.dataDir().toString())
            .redirectError(ProcessBuilder.Redirect.DISCARD).start();
        try {
            String line = new BufferedReader(new InputStreamReader(nginx.getInputStream(), StandardCharsets.UTF_8))
                .readLine();
            assumeTrue(line != null, "nginx cannot run here");
            String[] served = line.split(" ");
            Path log = Path.of(served[1]);
            for (String name : FILES) {
                long before = Files.readAllLines(log).size();
                HttpRangeReader reader = new HttpRangeReader(URI.create("http://127.0.0.1:" + served[0] + "/" + name));
                long indexing;
                try (Parser parser = Parser.open(reader)) {
                    indexing = reader.requests.get();
                    assertEquals(byPath(Fixtures.dataDir().resolve(name)), Digest.of(parser), name + " over HTTP");
                }
                // nginx logs a request once its answer is sent, which can be just after the reader has it.
                List<String> requests = new ArrayList<>(Files.readAllLines(log));
                for (int wait = 0; wait < 50 && requests.size() - before < reader.requests.get(); ++wait) {
                    Thread.sleep(100);
                    requests = new ArrayList<>(Files.readAllLines(log));
                }
                assertEquals(reader.requests.get(), requests.size() - before, name + ": nginx's count");
                // Past the first read's window, indexing sent the boxes, not the media.
                long size = Files.size(Fixtures.dataDir().resolve(name));
                long sent = requests.subList((int) before, (int) (before + indexing)).stream()
                    .mapToLong(entry -> Long.parseLong(entry.split(" ")[2])).sum();
                assertTrue(size <= 65536 || sent - 65536 < (size - 65536) / 2, name + ": " + sent + " bytes sent of " + size);
            }
        } finally {
            nginx.getOutputStream().close();
            nginx.waitFor();
        }
    }

    @Test
    void misbehavingReadersFailTheFeedWithoutHarm() {
        ChildJvm.Result result = ChildJvm.run(PullProbe.class, Fixtures.dataDir().resolve("av_many_fragments.mp4").toString())
            .assertClean("misbehaving readers");
        for (String expected : List.of(
                 "throws: IOException cause java.io.IOException: disk on fire",
                 "runtime: IOException cause java.lang.IllegalStateException: bug in reader",
                 "more: Mp4ParserException", "less: Mp4ParserException", "zero: Mp4ParserException",
                 "size: IOException cause java.io.IOException: no size",
                 "interrupted: IOException cause java.io.InterruptedIOException: interrupted",
                 "after all: indexed")) {
            assertTrue(result.stdout().contains(expected), expected + " in:\n" + result.stdout());
        }
    }
}
