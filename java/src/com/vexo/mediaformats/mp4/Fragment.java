package com.vexo.mediaformats.mp4;

import com.vexo.mediaformats.mp4.info.MOOF;
import java.util.Collections;
import java.util.List;
import java.util.Map;

/**
 * One fragment of a live input as {@link Parser#follow} hands it over: its place in the input, its
 * {@code moof} structure and the frames it brought to each track.
 *
 * <p>A copy: it stays valid after the parser goes on, is fed again or is closed. Reading a frame's bytes
 * with {@link Parser#readFrame(InternalFrame)} works while the parser still holds them (see the window
 * of {@link Parser#follow(java.io.InputStream, int, FragmentListener)}).
 */
public final class Fragment {
    private final long index;
    private final long start;
    private final long end;
    private final MOOF info;
    private final Map<Integer, List<InternalFrame>> frames;

    Fragment(long index, long start, long end, MOOF info, Map<Integer, List<InternalFrame>> frames) {
        this.index = index;
        this.start = start;
        this.end = end;
        this.info = info;
        this.frames = Collections.unmodifiableMap(frames);
    }

    /**
     * Returns the fragment's position among all fragments of the input, from 0.
     *
     * @return the index
     */
    public long index() { return index; }

    /**
     * Returns the offset of the fragment's {@code moof} in the input.
     *
     * @return the offset
     */
    public long start() { return start; }

    /**
     * Returns the end of the input that the fragment completed (after its {@code mdat}).
     *
     * @return the offset one past its last byte
     */
    public long end() { return end; }

    /**
     * Returns the fragment's structure: sequence number position and per-track decode times and durations.
     *
     * @return the info, or null when the library could not build it
     */
    public MOOF info() { return info; }

    /**
     * Returns the fragment's frames of each track, in the order of its runs (decode order).
     *
     * @return the frames by track ID; a track without samples in this fragment has an empty list
     */
    public Map<Integer, List<InternalFrame>> frames() { return frames; }

    /**
     * Returns the fragment's frames of one track.
     *
     * @param trackId the track ID
     * @return the frames, empty for a track without samples here
     */
    public List<InternalFrame> frames(int trackId) { return frames.getOrDefault(trackId, List.of()); }

    @Override
    public String toString() {
        int count = frames.values().stream().mapToInt(List::size).sum();
        return String.format("Fragment{index=%d, at=%d..%d, frames=%d}", index, start, end, count);
    }
}
