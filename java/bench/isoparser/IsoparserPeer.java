package com.vexo.mediaformats.mp4;

import com.coremedia.iso.IsoFile;
import com.coremedia.iso.boxes.fragment.MovieFragmentBox;
import com.coremedia.iso.boxes.fragment.TrackFragmentBox;
import com.coremedia.iso.boxes.fragment.TrackRunBox;
import java.io.IOException;
import java.nio.file.Path;

/**
 * The peer of the Java benchmark: isoparser opens the file and walks every sample of every fragment run,
 * reading the same fields the library's index holds (offset, size, decode time, composition offset,
 * duration, sync flag). Built only when isoparser is installed.
 */
public final class IsoparserPeer implements ParserBench.Walk {
    @Override
    public long walk(Path file) throws IOException {
        long sink = 0;
        try (IsoFile iso = new IsoFile(file.toString())) {
            for (MovieFragmentBox moof : iso.getBoxes(MovieFragmentBox.class)) {
                for (TrackFragmentBox traf : moof.getBoxes(TrackFragmentBox.class)) {
                    long dts = traf.getBoxes(com.coremedia.iso.boxes.fragment.TrackFragmentBaseMediaDecodeTimeBox.class)
                                   .get(0)
                                   .getBaseMediaDecodeTime();
                    long trackId = traf.getTrackFragmentHeaderBox().getTrackId();
                    for (TrackRunBox trun : traf.getBoxes(TrackRunBox.class)) {
                        long offset = moof.getOffset() + trun.getDataOffset();
                        for (TrackRunBox.Entry e : trun.getEntries()) {
                            boolean sync = e.getSampleFlags() == null || !e.getSampleFlags().isSampleIsDifferenceSample();
                            sink += trackId + offset + e.getSampleSize() + dts + e.getSampleCompositionTimeOffset()
                                + e.getSampleDuration() + (sync ? 1 : 0);
                            offset += e.getSampleSize();
                            dts += e.getSampleDuration();
                        }
                    }
                }
            }
        }
        return sink;
    }
}
