package com.vexo.mediaformats.mp4;

import com.vexo.mediaformats.mp4.Mp4ParserException.Reason;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.Set;

/**
 * Tells apart the causes one parser code stands for, by walking the top-level boxes of the input the
 * code came from: empty, not MP4 at all, progressive, cut short (and where), fragments without a movie
 * header.
 */
record Diagnosis(Reason reason, String detail) {
    /** Box types that begin MP4 files in practice. */
    private static final Set<String> LEADING_TYPES = Set.of("ftyp", "styp", "moov", "moof", "mdat", "free",
        "skip", "wide", "sidx", "uuid", "emsg", "prft", "meta", "pdin", "mfra", "udta", "junk", "pnot");
    /** A bound on the boxes walked, so a pathological input cannot keep the diagnosis busy. */
    private static final int MAX_BOXES = 1 << 20;

    static Diagnosis of(int code, FrameSource input) {
        Reason byCode = Mp4ParserException.reasonOf(code);
        Diagnosis plain = new Diagnosis(byCode, "");
        ResultCode known = ResultCode.of(code).orElse(null);
        // NONE: the input is not at hand (a stream still being fed), so only the code can tell.
        if (input == null || input == FrameSource.NONE || known == null
            || known.module() != ResultCode.Module.PARSER) {
            return plain;
        }
        try {
            return of(known, byCode, input);
        } catch (IOException | RuntimeException e) {
            // The input is no longer readable (a file changed or removed meanwhile): the code says it all.
            return plain;
        }
    }

    private static Diagnosis of(ResultCode code, Reason byCode, FrameSource input) throws IOException {
        long size = input.size();
        if (size == 0) {
            return new Diagnosis(Reason.EMPTY_INPUT, "the input holds no bytes");
        }
        Walk walk = new Walk(input, size);
        walk.run();
        if (!walk.startsLikeMp4) {
            return new Diagnosis(Reason.NOT_MP4,
                "the input (" + size + " bytes) starts with " + walk.firstBytes + ", which is no MP4 box");
        }
        boolean structural = code == ResultCode.NEED_MORE_DATA || code == ResultCode.NOT_IMPLEMENTED
            || code == ResultCode.FRAGMENT_ON_NON_FRAGMENTED || code == ResultCode.MISSING_MANDATORY_ATOM;
        if (!structural) {
            return new Diagnosis(byCode, "");
        }
        if (walk.moovOffset >= 0 && walk.moovComplete && !walk.mvex) {
            return new Diagnosis(Reason.PROGRESSIVE,
                "the moov box at offset " + walk.moovOffset
                    + " declares no mvex: a progressive file, which the rules in use refuse");
        }
        if (walk.cut != null) {
            return new Diagnosis(Reason.TRUNCATED, walk.cut);
        }
        if (walk.moovOffset < 0) {
            return new Diagnosis(Reason.NO_MOVIE_HEADER,
                walk.moof ? "fragments (moof) but no moov box declaring their tracks" : "no moov box");
        }
        return new Diagnosis(byCode, "");
    }

    /** One pass over the top-level boxes, and over the children of {@code moov}. */
    private static final class Walk {
        private final FrameSource input;
        private final long size;
        private final ByteBuffer header = ByteBuffer.allocate(16);
        boolean startsLikeMp4;
        String firstBytes = "";
        long moovOffset = -1;
        boolean moovComplete;
        boolean mvex;
        boolean moof;
        String cut;

        Walk(FrameSource input, long size) {
            this.input = input;
            this.size = size;
        }

        void run() throws IOException {
            long offset = 0;
            for (int n = 0; offset < size && n < MAX_BOXES; n++) {
                Box box = box(offset, size);
                if (n == 0) {
                    firstBytes = box.hex;
                    startsLikeMp4 = box.type != null ? LEADING_TYPES.contains(box.type)
                            || (printable(box.type) && box.declaredEnd() <= size && box.size >= 8)
                                                     : startsLeadingType(box.partialType);
                    if (!startsLikeMp4) {
                        return;
                    }
                }
                if (box.type == null) {
                    cut = "the input ends at byte " + size + ", inside the header of the box at offset "
                        + offset;
                    return;
                }
                if (box.size < box.headerSize) {
                    return; // a malformed size: the parser's own code tells
                }
                if (box.type.equals("moof")) {
                    moof = true;
                }
                if (box.declaredEnd() > size) {
                    cut = String.format(
                        "the input ends at byte %d, inside the '%s' box at offset %d, which declares"
                            + " %d bytes (%d missing)",
                        size, box.type, offset, box.size, box.declaredEnd() - size);
                    if (box.type.equals("moov") && moovOffset < 0) {
                        moovOffset = offset;
                    }
                    return;
                }
                if (box.type.equals("moov") && moovOffset < 0) {
                    moovOffset = offset;
                    moovComplete = true;
                    mvex = hasChild(offset + box.headerSize, box.declaredEnd(), "mvex");
                }
                offset = box.declaredEnd();
            }
        }

        private boolean hasChild(long start, long end, String type) throws IOException {
            long offset = start;
            for (int n = 0; offset + 8 <= end && n < MAX_BOXES; n++) {
                Box child = box(offset, end);
                if (child.type == null || child.size < child.headerSize) {
                    return false;
                }
                if (child.type.equals(type)) {
                    return true;
                }
                offset = child.declaredEnd();
            }
            return false;
        }

        /** The box header at offset within [offset, end); a null type when the header does not fit. */
        private Box box(long offset, long end) throws IOException {
            int available = (int) Math.min(16, end - offset);
            header.clear().limit(available);
            input.read(offset, available, header);
            header.flip();
            StringBuilder hex = new StringBuilder();
            for (int i = 0; i < Math.min(8, available); i++) {
                hex.append(String.format(i == 0 ? "%02x" : " %02x", header.get(i) & 0xFF));
            }
            if (available < 8) {
                String partial = available > 4 ? new String(header.array(), 4, available - 4,
                                     java.nio.charset.StandardCharsets.ISO_8859_1)
                                               : "";
                return new Box(null, 0, 8, offset, hex.toString(), partial);
            }
            long declared = header.getInt(0) & 0xFFFFFFFFL;
            byte[] type = new byte[4];
            header.get(4, type);
            String name = new String(type, java.nio.charset.StandardCharsets.ISO_8859_1);
            int headerSize = 8;
            if (declared == 1) {
                if (available < 16) {
                    return new Box(null, 0, 16, offset, hex.toString(), name);
                }
                declared = header.getLong(8);
                headerSize = 16;
            } else if (declared == 0) {
                declared = end - offset; // runs to the end of the input
            }
            return new Box(name, declared, headerSize, offset, hex.toString(), name);
        }

        /**
         * Whether the first bytes of a cut header begin a type that starts MP4 files (none: too short to
         * tell).
         */
        private static boolean startsLeadingType(String partial) {
            return !partial.isEmpty() && LEADING_TYPES.stream().anyMatch(t -> t.startsWith(partial));
        }

        private static boolean printable(String type) {
            return type.chars().allMatch(c -> c >= 0x20 && c < 0x7F);
        }
    }

    /** A box header; a null type when the header is cut, partialType holding the type bytes present. */
    private record Box(String type, long size, int headerSize, long offset, String hex, String partialType) {
        long declaredEnd() {
            return size < 0 ? Long.MAX_VALUE : offset + size;
        }
    }
}
