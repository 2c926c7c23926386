package com.vexo.mediaformats.mp4.example;

import com.vexo.mediaformats.mp4.InternalFrame;
import com.vexo.mediaformats.mp4.Mp4ParserException;
import com.vexo.mediaformats.mp4.Parser;
import com.vexo.mediaformats.mp4.Track;
import com.vexo.mediaformats.mp4.info.Info;
import java.nio.file.AccessDeniedException;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.HexFormat;
import java.util.List;
import java.util.zip.CRC32;

/**
 * Prints what the library makes of a fragmented MP4 file: version, tracks, the first frames of each
 * track, and a checksum of every frame's bytes read back through the Java API.
 *
 * <p>Usage: {@code java -cp vexo-mp4parser.jar:vexo-mp4parser-example.jar
 * com.vexo.mediaformats.mp4.example.Mp4Info FILE [FRAMES]}
 */
public final class Mp4Info {
    private static final int DEFAULT_FIRST_FRAMES = 5;

    private Mp4Info() {}

    public static void main(String[] args) throws Exception {
        if (args.length < 1) {
            System.err.println("usage: Mp4Info FILE [FRAMES]");
            System.exit(2);
        }
        Path file = Path.of(args[0]);
        int firstFrames = args.length > 1 ? Integer.parseInt(args[1]) : DEFAULT_FIRST_FRAMES;
        System.out.println(Parser.version(false));
        System.out.println();
        try (Parser parser = Parser.open(file)) {
            printInfo(parser.info());
            List<Track> tracks = parser.tracks();
            for (Track track : tracks) {
                printTrack(track, firstFrames);
            }
            printChecksums(parser, tracks);
        } catch (NoSuchFileException | AccessDeniedException e) {
            System.err.println("cannot read " + e.getFile());
            System.exit(1);
        } catch (Mp4ParserException e) {
            System.err.println(file + ": " + e.getMessage());
            System.exit(1);
        }
        showLogging(file);
    }

    private static void printInfo(Info info) {
        System.out.printf("header  bytes %s%npayload bytes %s%nfragments %d%n%n", info.header(),
            info.payload(), info.moofs().size());
    }

    private static void printTrack(Track track, int firstFrames) {
        List<InternalFrame> frames = track.frames();
        double seconds = 0;
        if (!frames.isEmpty()) {
            InternalFrame first = frames.get(0);
            InternalFrame last = frames.get(frames.size() - 1);
            seconds = (double) (last.dts() + last.logicalDuration() - first.dts()) / first.clockRate();
        }
        System.out.printf(
            "track %d: %s%n", Integer.toUnsignedLong(track.id()), track.isVideo() ? "video" : "audio");
        byte[] codec = track.codecData() == null ? new byte[0] : track.codecData();
        System.out.printf("  codec configuration (%d bytes): %s%n", codec.length, HexFormat.of().formatHex(codec));
        System.out.printf("  frames %d, largest %d bytes, duration %.3f s%n", track.framesCount(),
            track.maxFrameSize(), seconds);
        System.out.println("  first frames:    offset      size       dts       cts  duration  clock  sync");
        for (InternalFrame f : frames.subList(0, Math.min(firstFrames, frames.size()))) {
            System.out.printf("                %10d %9d %9d %9d %9d %6d  %s%n", f.dataOffset(), f.size(),
                f.dts(), f.cts(), f.logicalDuration(), f.clockRate(), f.isSync() ? "yes" : "no");
        }
        System.out.println();
    }

    private static void printChecksums(Parser parser, List<Track> tracks) throws Mp4ParserException {
        CRC32 all = new CRC32();
        for (Track track : tracks) {
            CRC32 crc = new CRC32();
            for (InternalFrame frame : track.frames()) {
                byte[] bytes = parser.readFrame(frame).array();
                crc.update(bytes);
                all.update(bytes);
            }
            System.out.printf("CRC32 of the frames of track %d: %08x%n", Integer.toUnsignedLong(track.id()),
                crc.getValue());
        }
        System.out.printf("CRC32 of all frames: %08x%n%n", all.getValue());
    }

    // The library's own log goes to standard output while it is on. Through the raw natives: asking a file
    // feed for its in-memory buffer is a misuse the library warns about.
    private static void showLogging(Path file) {
        System.out.println("internal logging on:");
        System.out.flush();
        Parser.activateInternalLogging(true);
        long handle = Parser.MP4ParserInit();
        try {
            Parser.FeedFile(handle, file.toString());
            Parser.GetJNIBuffer(handle);
        } finally {
            Parser.MP4ParserFree(handle);
            Parser.activateInternalLogging(false);
        }
        System.out.println();
        System.out.println("internal logging off");
    }
}
