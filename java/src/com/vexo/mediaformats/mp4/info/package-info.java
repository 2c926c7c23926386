/**
 * The structure of an indexed input: where the timing fields of the movie, track and media headers and of
 * every fragment lie ({@link com.vexo.mediaformats.mp4.info.Bounds}), what they hold, and a rewriter that
 * changes them in place.
 *
 * <p>{@link com.vexo.mediaformats.mp4.info.Info} comes from {@code Parser.info()}. Read a field's value with
 * a {@link com.vexo.mediaformats.mp4.info.FieldReader} over the same input, or the parser's own
 * ({@code parser.fieldReader()}):
 *
 * <pre>{@code
 * Info info = parser.info();
 * FieldReader in = parser.fieldReader();
 * long movieTimescale = info.moov().mvhd().timescaleValue(in);
 * long firstFragment = info.moofs().get(0).sequenceNumber(in);
 * long videoStart = info.moofs().get(0).traf(1).orElseThrow().baseMediaDecodeTime(in);
 * }</pre>
 *
 * <p>{@link com.vexo.mediaformats.mp4.info.FragmentRewriter} shifts every fragment's base decode time and
 * renumbers the sequence numbers through these positions, in a file or an array, without moving a byte.
 *
 * <p>The maps are keyed by {@code Long} track IDs as the library builds them;
 * {@link com.vexo.mediaformats.mp4.info.MOOV#track(int)} and
 * {@link com.vexo.mediaformats.mp4.info.MOOF#traf(int)} take the {@code int} IDs of {@code Track.id()}.
 */
package com.vexo.mediaformats.mp4.info;
