package com.vexo.mediaformats.mp4;

import java.util.Collections;
import java.util.List;
import java.util.Map;

/**
 * What one {@link Parser#refresh()} added to the index: the new fragments and, for each track, its new
 * frames, fetched without copying the frames indexed before.
 */
public final class Update {
    private final long firstFragment;
    private final long fragmentCount;
    private final long framesAdded;
    private final Map<Integer, List<InternalFrame>> frames;

    Update(long firstFragment, long fragmentCount, long framesAdded, Map<Integer, List<InternalFrame>> frames) {
        this.firstFragment = firstFragment;
        this.fragmentCount = fragmentCount;
        this.framesAdded = framesAdded;
        this.frames = Collections.unmodifiableMap(frames);
    }

    /**
     * Returns the index of the first new fragment among all fragments of the input.
     *
     * @return the index
     */
    public long firstFragment() { return firstFragment; }

    /**
     * Returns the number of fragments the update indexed.
     *
     * @return the count, 0 when nothing new was complete
     */
    public long fragmentCount() { return fragmentCount; }

    /**
     * Returns the number of frames the update added over all tracks.
     *
     * @return the count
     */
    public long framesAdded() { return framesAdded; }

    /**
     * Returns a track's frames from the first position of its list that the update changed: exactly its
     * new frames when fragments arrive in decode order, as live input does.
     *
     * @param trackId the track ID
     * @return the frames in decode order, empty when the track gained none
     */
    public List<InternalFrame> frames(int trackId) { return frames.getOrDefault(trackId, List.of()); }

    @Override
    public String toString() {
        return String.format("Update{fragments=%d from %d, frames=%d}", fragmentCount, firstFragment, framesAdded);
    }
}
