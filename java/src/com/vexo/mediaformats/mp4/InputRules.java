package com.vexo.mediaformats.mp4;

/**
 * The input rules a parser applies.
 *
 * <p>{@link #ISO} (the default of {@link Parser}) follows ISO/IEC 14496-12 as real muxers write it: any
 * data base of a track fragment, track runs of version 1 and with sample fields left to the defaults,
 * fragments without a decode time or without a run of some track, top-level boxes in any order, and an
 * input that ends inside a fragment (its complete fragments are indexed; see {@link
 * Parser#incompleteTailSize()}). {@link #STRICT} accepts only the narrow layout of the original library,
 * with its result codes.
 */
public enum InputRules {
    /** The narrow original rules. */
    STRICT(0),
    /** The rules of ISO/IEC 14496-12. */
    ISO(1);

    private final int code;

    InputRules(int code) { this.code = code; }

    /** @return the value {@link Parser#SetInputRules(long, int)} takes */
    public int code() { return code; }
}
