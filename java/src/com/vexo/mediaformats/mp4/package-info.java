/**
 * Indexes fragmented MP4 files: {@link com.vexo.mediaformats.mp4.Parser} feeds an input to the native
 * library and returns {@link com.vexo.mediaformats.mp4.Track}s with their
 * {@link com.vexo.mediaformats.mp4.InternalFrame}s, copies that stay valid after the parser is closed.
 *
 * <pre>{@code
 * try (Parser parser = Parser.open(Path.of("movie.mp4"))) {
 *     Track video = parser.track(1).orElseThrow();
 *     InternalFrame key = video.keyFrameAtOrBefore(Duration.ofSeconds(2)).orElseThrow();
 *     ByteBuffer bytes = parser.readFrame(key);
 *     System.out.println(key.ptsSeconds() + " s, " + bytes.remaining() + " bytes");
 * }
 * }</pre>
 *
 * <p>Times count in ticks of the track's media timescale ({@link
 * com.vexo.mediaformats.mp4.Track#timescale()},
 * {@link com.vexo.mediaformats.mp4.InternalFrame#clockRate()}); the {@code ...Seconds()} methods convert.
 * Failures are {@link com.vexo.mediaformats.mp4.Mp4ParserException}s, {@code IOException}s that carry the
 * library's {@link com.vexo.mediaformats.mp4.ResultCode} and a reason to act on.
 *
 * <p>The {@code public static native} methods of {@link com.vexo.mediaformats.mp4.Parser} and
 * {@link com.vexo.mediaformats.mp4.Utils} are the raw binding the classes are built on, described on
 * <a href="doc-files/raw-binding.html">their own page</a>.
 */
package com.vexo.mediaformats.mp4;
