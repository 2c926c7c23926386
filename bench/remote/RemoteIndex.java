import com.vexo.mediaformats.mp4.Parser;
import com.vexo.mediaformats.mp4.RangeReader;
import com.vexo.mediaformats.mp4.Track;
import java.io.IOException;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;

/** The benchmark's Java side: indexes a URL through a RangeReader of the JDK's HttpClient. */
public final class RemoteIndex {
    public static void main(String[] args) throws Exception {
        HttpClient client = HttpClient.newHttpClient();
        URI uri = URI.create(args[0]);
        RangeReader reader = new RangeReader() {
            @Override
            public long size() throws IOException {
                return send(HttpRequest.newBuilder(uri).method("HEAD", HttpRequest.BodyPublishers.noBody()).build(),
                            HttpResponse.BodyHandlers.discarding())
                    .headers().firstValueAsLong("content-length").orElseThrow(() -> new IOException("no size"));
            }

            @Override
            public int read(long position, ByteBuffer into) throws IOException {
                String range = "bytes=" + position + "-" + (position + into.remaining() - 1);
                byte[] body = send(HttpRequest.newBuilder(uri).header("Range", range).build(),
                                   HttpResponse.BodyHandlers.ofByteArray()).body();
                int n = Math.min(body.length, into.remaining());
                into.put(body, 0, n);
                return n;
            }

            @Override
            public boolean parallelReads() { return true; }

            @Override
            public int maxRangesPerRead() { return 64; }

            // One request for all the ranges; the answer is multipart/byteranges, a part per range.
            @Override
            public void readRanges(long[] positions, ByteBuffer[] into) throws IOException {
                StringBuilder rangeHeader = new StringBuilder("bytes=");
                for (int i = 0; i < positions.length; ++i) {
                    rangeHeader.append(i == 0 ? "" : ",").append(positions[i]).append('-')
                        .append(positions[i] + into[i].remaining() - 1);
                }
                HttpResponse<byte[]> response = send(HttpRequest.newBuilder(uri).header("Range", rangeHeader.toString()).build(),
                                                     HttpResponse.BodyHandlers.ofByteArray());
                String type = response.headers().firstValue("content-type").orElse("");
                int b = type.indexOf("boundary=");
                if (response.statusCode() != 206 || b < 0) throw new IOException("no multipart answer");
                byte[] body = response.body();
                String text = new String(body, StandardCharsets.ISO_8859_1);
                String marker = "--" + type.substring(b + 9);
                int at = text.indexOf(marker);
                while (at >= 0 && !text.startsWith("--", at + marker.length())) {
                    int blank = text.indexOf("\r\n\r\n", at);
                    int range = text.toLowerCase(java.util.Locale.ROOT).indexOf("content-range: bytes ", at);
                    if (blank < 0 || range < 0 || range > blank) throw new IOException("bad part");
                    String[] bounds = text.substring(range + 21, text.indexOf('/', range)).split("-");
                    long first = Long.parseLong(bounds[0]);
                    int length = (int) (Long.parseLong(bounds[1]) - first + 1);
                    for (int i = 0; i < positions.length; ++i) {
                        if (positions[i] == first && into[i].remaining() == length) into[i].put(body, blank + 4, length);
                    }
                    at = text.indexOf(marker, blank + 4 + length);
                }
                for (ByteBuffer buffer : into) if (buffer.hasRemaining()) throw new IOException("a range is missing");
            }

            private <T> HttpResponse<T> send(HttpRequest request, HttpResponse.BodyHandler<T> handler) throws IOException {
                try {
                    return client.send(request, handler);
                } catch (InterruptedException e) {
                    throw new java.io.InterruptedIOException();
                }
            }
        };
        long frames = 0;
        try (Parser parser = Parser.open(reader)) {
            for (Track track : parser.tracks()) frames += track.frames().size();
        }
        System.out.println(frames + " frames");
    }
}
