package com.vexo.mediaformats.mp4;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * Writes small fragmented MP4 files the way a muxer lays them out: {@code ftyp}, a {@code moov} whose
 * {@code mvex} declares every track, then one {@code moof}/{@code mdat} pair per fragment. Sizes and data
 * offsets are computed; media bytes follow a pattern that {@link #payloadByte(long)} reproduces.
 */
final class Mp4Builder {
    /** One sample of a run; every field is written as the 32-bit value the {@code trun} stores. */
    record Sample(long duration, long size, long flags, long cts) {}

    /** The samples of one track in one fragment, starting at decode time {@code baseDts}. */
    record Run(int trackId, long baseDts, List<Sample> samples) {
        long totalSize() {
            return samples.stream().mapToLong(Sample::size).sum();
        }
    }

    private record TrackSpec(int id, boolean video, int timescale) {}

    // Fragments whose samples add up to more than this get a token mdat: the index does not compare frame
    // ranges with the mdat, so sizes from 2^31 up can be described without writing them.
    private static final long MAX_PAYLOAD = 64L << 20;

    private final List<TrackSpec> tracks = new ArrayList<>();
    private final ByteArrayOutputStream fragments = new ByteArrayOutputStream();
    private int sequence = 1;
    private long fragmentsStart = -1;
    private boolean narrowTfdt;

    Mp4Builder track(int id, boolean video, int timescale) {
        tracks.add(new TrackSpec(id, video, timescale));
        return this;
    }

    /** Writes the fragments that follow with version 0 {@code tfdt} boxes: 32-bit base decode times. */
    Mp4Builder narrowTfdt() {
        narrowTfdt = true;
        return this;
    }

    Mp4Builder fragment(Run... runs) {
        if (fragmentsStart < 0) {
            fragmentsStart = header().length;
        }
        long moofStart = fragmentsStart + fragments.size();
        byte[] moof = moof(runs, 0);
        moof = moof(runs, moof.length + 8);
        long total = 0;
        for (Run run : runs) {
            total += run.totalSize();
        }
        write(fragments, moof);
        long mdatStart = moofStart + moof.length + 8;
        write(fragments, box("mdat", payload(mdatStart, total > MAX_PAYLOAD ? 16 : total)));
        sequence++;
        return this;
    }

    /**
     * The whole file of one fragment up to its first payload byte, its mdat declaring every sample's
     * bytes: a test streams the payload after it itself, however large.
     */
    byte[] prefixOfOneFragment(Run... runs) {
        byte[] header = header();
        fragmentsStart = header.length;
        byte[] moof = moof(runs, 0);
        moof = moof(runs, moof.length + 8);
        long total = 0;
        for (Run run : runs) {
            total += run.totalSize();
        }
        return concat(header, moof, u32(total + 8), ascii("mdat"));
    }

    byte[] build() {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        write(out, header());
        write(out, fragments.toByteArray());
        return out.toByteArray();
    }

    /** The media byte the builder writes at an absolute file offset. */
    static byte payloadByte(long offset) { return (byte) (offset * 31 + (offset >>> 8)); }

    /** A run of {@code count} samples of equal duration and size, sync every {@code gop} samples. */
    static Run run(int trackId, long baseDts, int count, long duration, long size, int gop) {
        List<Sample> samples = new ArrayList<>(count);
        for (int i = 0; i < count; i++) {
            samples.add(new Sample(duration, size + i % 3, i % gop == 0 ? 0x02000000L : 0x01010000L, 0));
        }
        return new Run(trackId, baseDts, samples);
    }

    /**
     * A progressive file of one video track: {@code samples} one-byte samples (a multiple of 1,000) in
     * chunks of 1,000, listed in the {@code moov}'s sample tables after the {@code mdat}.
     */
    static byte[] progressive(int samples) {
        byte[] ftyp = box("ftyp", ascii("isom"), u32(0x200), ascii("isomiso2mp41"));
        long media = ftyp.length + 8;
        byte[] offsets = new byte[samples / 1000 * 4];
        for (int chunk = 0; chunk < samples / 1000; chunk++) {
            System.arraycopy(u32(media + chunk * 1000L), 0, offsets, chunk * 4, 4);
        }
        TrackSpec video = new TrackSpec(1, true, 90000);
        byte[] tkhd = fullBox("tkhd", 0, 3, u32(0), u32(0), u32(video.id()), u32(0), u32(0), new byte[60]);
        byte[] mdhd = fullBox("mdhd", 0, 0, u32(0), u32(0), u32(video.timescale()), u32(0), u32(0x55c40000));
        byte[] hdlr = fullBox("hdlr", 0, 0, u32(0), ascii("vide"), new byte[13]);
        byte[] stbl = box("stbl", fullBox("stsd", 0, 0, u32(1), avc1()),
            fullBox("stts", 0, 0, u32(1), u32(samples), u32(3000)),
            fullBox("stsc", 0, 0, u32(1), u32(1), u32(1000), u32(1)),
            fullBox("stsz", 0, 0, u32(1), u32(samples)), fullBox("stco", 0, 0, u32(samples / 1000), offsets));
        byte[] minf = box("minf", fullBox("vmhd", 0, 1, new byte[8]), stbl);
        byte[] moov = box("moov", fullBox("mvhd", 0, 0, u32(0), u32(0), u32(1000), u32(0), new byte[80]),
            box("trak", tkhd, box("mdia", mdhd, hdlr, minf)));
        return concat(ftyp, box("mdat", payload(media, samples)), moov);
    }

    private byte[] header() {
        return concat(box("ftyp", ascii("isom"), u32(0x200), ascii("isomiso6mp41")), moov());
    }

    private byte[] moov() {
        List<byte[]> parts = new ArrayList<>();
        parts.add(fullBox("mvhd", 0, 0, u32(0), u32(0), u32(1000), u32(0), new byte[80]));
        List<byte[]> trexs = new ArrayList<>();
        for (TrackSpec t : tracks) {
            trexs.add(fullBox("trex", 0, 0, u32(t.id()), u32(1), u32(0), u32(0), u32(0)));
        }
        parts.add(box("mvex", concat(trexs.toArray(new byte[0][]))));
        for (TrackSpec t : tracks) {
            parts.add(trak(t));
        }
        return box("moov", concat(parts.toArray(new byte[0][])));
    }

    private static byte[] trak(TrackSpec t) {
        byte[] tkhd = fullBox("tkhd", 0, 3, u32(0), u32(0), u32(t.id()), u32(0), u32(0), new byte[60]);
        byte[] mdhd = fullBox("mdhd", 0, 0, u32(0), u32(0), u32(t.timescale()), u32(0), u32(0x55c40000));
        byte[] hdlr = fullBox("hdlr", 0, 0, u32(0), ascii(t.video() ? "vide" : "soun"), new byte[13]);
        byte[] stbl = box("stbl", fullBox("stsd", 0, 0, u32(1), t.video() ? avc1() : mp4a()),
            fullBox("stts", 0, 0, u32(0)), fullBox("stsc", 0, 0, u32(0)),
            fullBox("stsz", 0, 0, u32(0), u32(0)), fullBox("stco", 0, 0, u32(0)));
        byte[] minf = box("minf", fullBox(t.video() ? "vmhd" : "smhd", 0, 1, new byte[8]), stbl);
        return box("trak", tkhd, box("mdia", mdhd, hdlr, minf));
    }

    private static byte[] avc1() {
        byte[] avcC = box("avcC",
            new byte[] {1, 0x42, (byte) 0xc0, 0x1e, (byte) 0xff, (byte) 0xe1, 0, 4, 0x67, 0x42, (byte) 0xc0,
                0x1e, 1, 0, 2, 0x68, (byte) 0xce});
        return box("avc1", new byte[78], avcC);
    }

    private static byte[] mp4a() {
        byte[] es = {3, 25, 0, 2, 0, 4, 17, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 2, 0x11,
            (byte) 0x90, 6, 1, 2};
        return box("mp4a", new byte[28], fullBox("esds", 0, 0, es));
    }

    private byte[] moof(Run[] runs, long firstDataOffset) {
        List<byte[]> parts = new ArrayList<>();
        parts.add(fullBox("mfhd", 0, 0, u32(sequence)));
        long dataOffset = firstDataOffset;
        for (Run run : runs) {
            ByteArrayOutputStream records = new ByteArrayOutputStream();
            for (Sample s : run.samples()) {
                write(records, concat(u32(s.duration()), u32(s.size()), u32(s.flags()), u32(s.cts())));
            }
            byte[] tfhd = fullBox("tfhd", 0, 0x020000, u32(run.trackId()));
            byte[] tfdt = narrowTfdt ? fullBox("tfdt", 0, 0, u32(run.baseDts()))
                                     : fullBox("tfdt", 1, 0, u64(run.baseDts()));
            byte[] trun = fullBox(
                "trun", 0, 0x000F01, u32(run.samples().size()), u32(dataOffset), records.toByteArray());
            parts.add(box("traf", tfhd, tfdt, trun));
            dataOffset += run.totalSize();
        }
        return box("moof", concat(parts.toArray(new byte[0][])));
    }

    private static byte[] payload(long start, long size) {
        byte[] bytes = new byte[(int) size];
        for (int i = 0; i < bytes.length; i++) {
            bytes[i] = payloadByte(start + i);
        }
        return bytes;
    }

    static byte[] box(String type, byte[]... parts) {
        byte[] body = concat(parts);
        return concat(u32(body.length + 8), ascii(type), body);
    }

    static byte[] fullBox(String type, int version, int flags, byte[]... parts) {
        return box(type, concat(u32(((long) version << 24) | flags), concat(parts)));
    }

    static byte[] u32(long value) {
        return new byte[] {(byte) (value >>> 24), (byte) (value >>> 16), (byte) (value >>> 8), (byte) value};
    }

    static byte[] u64(long value) { return concat(u32(value >>> 32), u32(value)); }

    static byte[] ascii(String text) { return text.getBytes(StandardCharsets.US_ASCII); }

    static byte[] concat(byte[]... parts) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (byte[] part : parts) {
            write(out, part);
        }
        return out.toByteArray();
    }

    private static void write(ByteArrayOutputStream out, byte[] bytes) { out.write(bytes, 0, bytes.length); }
}
