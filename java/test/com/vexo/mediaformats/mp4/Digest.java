package com.vexo.mediaformats.mp4;

import java.util.zip.CRC32;

/** A compact, comparable account of everything a parser indexed and every frame byte it points at. */
final class Digest {
    private Digest() {}

    static String of(Parser parser) throws Mp4ParserException {
        StringBuilder out = new StringBuilder();
        CRC32 bytes = new CRC32();
        CRC32 index = new CRC32();
        for (Track track : parser.tracks()) {
            out.append(track).append('\n');
            for (InternalFrame frame : track.frames()) {
                index.update(frame.toString().getBytes(java.nio.charset.StandardCharsets.US_ASCII));
                bytes.update(parser.readFrame(frame));
            }
        }
        out.append(parser.info()).append('\n');
        return out.append(String.format("index %08x bytes %08x", index.getValue(), bytes.getValue()))
            .toString();
    }
}
