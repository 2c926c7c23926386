package com.vexo.mediaformats.mp4.info;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/**
 * Rewrites the timing of a fragmented file in place, through the positions its {@link Info} reports: shifts
 * the base media decode time ({@code tfdt}) of every track fragment by a given amount and renumbers the
 * movie fragments' sequence numbers ({@code mfhd}). No byte moves and the file keeps its size, so an hour
 * of fragments is rewritten in a few thousand small writes, without remuxing.
 *
 * <pre>{@code
 * Info info;
 * try (Parser parser = Parser.open(path)) {
 *     info = parser.info();
 * }
 * try (FileChannel file = FileChannel.open(path, StandardOpenOption.READ, StandardOpenOption.WRITE)) {
 *     FragmentRewriter.of(info).shiftDecodeTimes(Duration.ofSeconds(10)).renumberFrom(1).apply(file);
 * }
 * }</pre>
 *
 * <p>Everything is checked before the first byte is written: each position must still hold the {@code
 * tfdt} or {@code mfhd} field it held when indexed (box type and version), and every new value must fit its
 * field (a version 0 {@code tfdt} holds 32 bits) and not go below 0. A refused rewrite leaves the input
 * untouched. Other atoms that repeat these times, such as the random access table of an {@code mfra} or a
 * {@code sidx}, are not rewritten.
 */
public final class FragmentRewriter {
    private static final int MFHD = 0x6d666864;
    private static final int TFDT = 0x74666474;

    private final Info info;
    private final Map<Integer, Long> tickShifts = new TreeMap<>();
    private long allTracksShift;
    private Duration timeShift;
    private long firstSequenceNumber = -1;

    private FragmentRewriter(Info info) { this.info = info; }

    /**
     * Starts a rewrite of the input the info was indexed from.
     *
     * @param info the positions, from {@code Parser.info()}
     * @return a rewriter that changes nothing until told what to do
     */
    public static FragmentRewriter of(Info info) {
        if (info == null) {
            throw new NullPointerException("info");
        }
        return new FragmentRewriter(info);
    }

    /**
     * Adds a number of ticks to every track fragment's base decode time, in each track's own timescale.
     *
     * @param ticks the shift, negative to move earlier
     * @return this rewriter
     */
    public FragmentRewriter shiftDecodeTimes(long ticks) {
        allTracksShift = ticks;
        return this;
    }

    /**
     * Adds a number of ticks to one track's base decode times, instead of any shift for all tracks.
     *
     * @param trackId the ID as {@code Track.id()} gives it
     * @param ticks the shift in the track's timescale, negative to move earlier
     * @return this rewriter
     */
    public FragmentRewriter shiftDecodeTimes(int trackId, long ticks) {
        tickShifts.put(trackId, ticks);
        return this;
    }

    /**
     * Moves every track by the same time: each track's shift is the time in its media timescale, read from
     * its {@code mdhd} when the rewrite is applied. Refused at {@code apply} when the time is not a whole
     * number of ticks of some track (shift that track in ticks instead).
     *
     * @param shift the time to add, negative to move earlier
     * @return this rewriter
     */
    public FragmentRewriter shiftDecodeTimes(Duration shift) {
        timeShift = shift;
        return this;
    }

    /**
     * Renumbers the movie fragments in file order: {@code first}, {@code first + 1}, and so on.
     *
     * @param first the sequence number of the first fragment, 0 to 2^32 - 1
     * @return this rewriter
     */
    public FragmentRewriter renumberFrom(long first) {
        if (first < 0 || first > 0xFFFFFFFFL) {
            throw new IllegalArgumentException("sequence number " + first + " does not fit 32 bits");
        }
        firstSequenceNumber = first;
        return this;
    }

    /**
     * Rewrites a file in place through positional reads and writes; the channel's position is left as is.
     *
     * @param file a channel open for reading and writing on the file that was indexed
     * @return the number of fields written
     * @throws IOException if the file cannot be read or written, or no longer matches the info
     * @throws IllegalArgumentException if a new value does not fit its field
     */
    public int apply(FileChannel file) throws IOException { return apply(FieldAccess.of(file)); }

    /**
     * Rewrites an input held in an array, in place.
     *
     * @param input the complete input that was indexed
     * @return the number of fields written
     * @throws IOException if the array no longer matches the info
     * @throws IllegalArgumentException if a new value does not fit its field
     */
    public int apply(byte[] input) throws IOException {
        return apply(FieldAccess.of(ByteBuffer.wrap(input)));
    }

    /**
     * Rewrites an input held in a buffer from its index 0, in place; position and limit are ignored.
     *
     * @param input the complete input that was indexed
     * @return the number of fields written
     * @throws IOException if the buffer no longer matches the info
     * @throws IllegalArgumentException if a new value does not fit its field
     */
    public int apply(ByteBuffer input) throws IOException { return apply(FieldAccess.of(input)); }

    private record Write(Bounds field, long value) {}

    private int apply(FieldAccess access) throws IOException {
        Map<Integer, Long> shifts = shifts(access);
        List<Write> writes = new ArrayList<>();
        List<MOOF> moofs = info.moofs();
        for (int i = 0; i < moofs.size(); i++) {
            MOOF moof = moofs.get(i);
            if (firstSequenceNumber >= 0) {
                Bounds field = moof.mfhdSequenceNumber();
                expectField(access, field, MFHD, 4, "moof " + i);
                long value = firstSequenceNumber + i;
                if (value > 0xFFFFFFFFL) {
                    throw new IllegalArgumentException(
                        "sequence number " + value + " of moof " + i + " does not fit 32 bits");
                }
                writes.add(new Write(field, value));
            }
            for (TRAF traf : moof.trafs().values()) {
                long shift = shifts.getOrDefault(traf.id(), 0L);
                if (shift != 0) {
                    writes.add(shiftedTfdt(access, traf, shift, "moof " + i + " track " + traf.trackID()));
                }
            }
        }
        for (Write write : writes) {
            access.write(write.field().offset(), (int) write.field().size(), write.value());
        }
        return writes.size();
    }

    private Write shiftedTfdt(FieldAccess access, TRAF traf, long shift, String where) throws IOException {
        Bounds field = traf.tfdtBaseMediaDecodeTime();
        if (field.isEmpty()) {
            throw new IOException(where + " has no base decode time (tfdt) to shift");
        }
        int width = (int) field.size();
        expectField(access, field, TFDT, width, where);
        long old = access.read(field.offset(), width);
        long value = old + shift;
        // A positive shift that overflows turns the sum negative.
        boolean fits = old >= 0 && value >= 0 && (width == 8 || value <= 0xFFFFFFFFL);
        if (!fits) {
            throw new IllegalArgumentException(
                String.format("%s: base decode time %s shifted by %d does not fit a %d-byte tfdt", where,
                    Long.toUnsignedString(old), shift, width));
        }
        return new Write(field, value);
    }

    // The field must still sit in a box of the expected type, version 0 for 4-byte and 1 for 8-byte values:
    // a position from another input would otherwise overwrite arbitrary bytes.
    private static void expectField(FieldAccess access, Bounds field, int type, int width, String where)
        throws IOException {
        long box = field.offset() - 12;
        boolean matches = field.size() == width && box >= 0 && access.read(box + 4, 4) == type
            && access.read(box + 8, 1) == (width == 8 ? 1 : 0);
        if (!matches) {
            throw new IOException(
                String.format("%s: no %s field of %d bytes at %s; is this the input that was indexed?", where,
                    type == MFHD ? "mfhd sequence number" : "tfdt base decode time", width, field));
        }
    }

    // The shift of each track in its own ticks: per-track shifts win over a time or an all-track shift.
    private Map<Integer, Long> shifts(FieldAccess access) throws IOException {
        Map<Integer, Long> shifts = new TreeMap<>();
        for (TRAK trak : info.moov().tracks().values()) {
            if (trak == null) {
                continue;
            }
            long shift = allTracksShift;
            if (timeShift != null) {
                shift = ticks(timeShift, trak.mdhd().timescaleValue(access), trak.trackID());
            }
            shifts.put(trak.id(), shift);
        }
        shifts.putAll(tickShifts);
        return shifts;
    }

    private static long ticks(Duration time, long timescale, long trackId) {
        long nanos = time.getNano() * timescale;
        if (timescale == 0 || nanos % 1_000_000_000L != 0) {
            throw new IllegalArgumentException(String.format(
                "%s is not a whole number of ticks of track %d (timescale %d)", time, trackId, timescale));
        }
        return Math.addExact(Math.multiplyExact(time.getSeconds(), timescale), nanos / 1_000_000_000L);
    }
}
