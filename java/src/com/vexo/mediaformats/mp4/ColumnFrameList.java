package com.vexo.mediaformats.mp4;

import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.util.AbstractList;
import java.util.RandomAccess;

/**
 * An unmodifiable list of a track's frames over its {@link FrameColumns}: the frame at a position is made
 * the first time it is asked for and the same object is returned from then on, from any thread.
 */
final class ColumnFrameList extends AbstractList<InternalFrame> implements RandomAccess {
    private static final VarHandle SLOT = MethodHandles.arrayElementVarHandle(InternalFrame[].class);

    private final FrameColumns columns;
    private final Track track;
    // Made on the first get, so a caller of the columns alone never pays for it.
    private volatile InternalFrame[] made;

    ColumnFrameList(FrameColumns columns, Track track) {
        this.columns = columns;
        this.track = track;
    }

    @Override
    public InternalFrame get(int index) {
        InternalFrame[] slots = slots();
        InternalFrame frame = (InternalFrame) SLOT.getAcquire(slots, index);
        if (frame != null) {
            return frame;
        }
        frame = columns.frame(index, track);
        // Two threads racing for one slot agree on the first frame stored.
        InternalFrame witness = (InternalFrame) SLOT.compareAndExchange(slots, index, null, frame);
        return witness == null ? frame : witness;
    }

    @Override
    public int size() { return columns.size(); }

    private InternalFrame[] slots() {
        InternalFrame[] slots = made;
        if (slots == null) {
            synchronized (this) {
                slots = made;
                if (slots == null) {
                    slots = new InternalFrame[columns.size()];
                    made = slots;
                }
            }
        }
        return slots;
    }
}
