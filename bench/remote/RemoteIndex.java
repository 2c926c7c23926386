import com.vexo.mediaformats.mp4.Parser;
import com.vexo.mediaformats.mp4.RangeReader;
import com.vexo.mediaformats.mp4.Track;
import java.io.IOException;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.ByteBuffer;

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
