package com.vexo.mediaformats.mp4;

import java.util.Arrays;
import java.util.List;
import java.util.Objects;
import java.util.Optional;

/**
 * What a player or a manifest needs to know of a track: its sample entry, RFC 6381 codec string, handler,
 * media timescale, language and duration, picture size or audio rate and channels, protection scheme,
 * its edit list, which places its frames on the movie's timeline, the boxes of its sample entry (pixel
 * aspect, bit rates, colour, HDR metadata) and every entry of its sample description.
 *
 * <p>The native library fills the fields ({@link Parser#GetTrackFormat}); a {@code TrackFormat} is a copy and
 * stays valid after the parser is fed again or closed. Four-character codes are strings of four characters,
 * with {@code '?'} for any byte of the file that is not printable ASCII.
 */
public final class TrackFormat {
    private String _sampleEntry;
    private String _codec;
    private String _handlerType;
    private long _timescale;
    private String _language;
    private long _duration;
    private int _width;
    private int _height;
    private int _sampleRate;
    private int _channelCount;
    private String _protectionScheme;
    private long _editMediaTime;
    private long _presentationDelay;
    private long _movieTimescale;
    private Edit[] _edits;
    private SampleEntry[] _sampleEntries;
    private int _sampleEntryIndex;

    // Made only by the native library, without running a constructor.
    private TrackFormat() {}

    /**
     * Returns the sample entry's four-character code; for a protected entry ({@code encv}, {@code enca},
     * {@code enct}) the original format its {@code frma} names.
     *
     * @return the code, such as {@code "hvc1"}, {@code "mp4a"} or {@code "sowt"}
     */
    public String sampleEntry() { return _sampleEntry; }

    /**
     * Returns the RFC 6381 codec string, as an HLS or DASH manifest or {@code MediaSource.isTypeSupported}
     * takes it: {@code "avc1.64001f"}, {@code "hvc1.1.6.L93.B0"}, {@code "mp4a.40.2"}, {@code "opus"}, ...
     * An entry the library cannot describe gives its own code.
     *
     * @return the codec string
     */
    public String codec() { return _codec; }

    /**
     * Returns the media handler type of {@code hdlr}.
     *
     * @return {@code "vide"}, {@code "soun"}, {@code "text"}, {@code "sbtl"}, {@code "subt"}, ...; null
     *     when the track has no handler box
     */
    public String handlerType() { return _handlerType; }

    /**
     * Returns the media timescale of {@code mdhd}: the ticks per second of the track's times.
     *
     * @return the timescale
     */
    public long timescale() { return _timescale; }

    /**
     * Returns the language of {@code mdhd}.
     *
     * @return an ISO 639-2/T code such as {@code "eng"}; {@code "und"} when unset
     */
    public String language() { return _language; }

    /**
     * Returns the media duration of {@code mdhd}, in {@link #timescale()} ticks; 0 in fragmented files
     * whose movie header leaves the duration to the fragments.
     *
     * @return the duration
     */
    public long duration() { return _duration; }

    /**
     * Returns the picture width of a visual sample entry.
     *
     * @return the width in pixels; 0 for other tracks
     */
    public int width() { return _width; }

    /**
     * Returns the picture height of a visual sample entry.
     *
     * @return the height in pixels; 0 for other tracks
     */
    public int height() { return _height; }

    /**
     * Returns the audio sample rate: from the codec configuration where it holds it (AudioSpecificConfig,
     * {@code dOps}, {@code dac3}, {@code dec3}, {@code dfLa}, {@code alac}), else from the sample entry.
     *
     * @return the rate in Hz; 0 for tracks that are not audio
     */
    public int sampleRate() { return _sampleRate; }

    /**
     * Returns the audio channel count, from the codec configuration where it holds it, else from the sample
     * entry (whose value some muxers fill with a template 2).
     *
     * @return the channel count; 0 for tracks that are not audio
     */
    public int channelCount() { return _channelCount; }

    /**
     * Returns the protection scheme of a protected sample entry ({@code schm}).
     *
     * @return {@code "cenc"}, {@code "cbcs"}, ...; null for a clear track or a scheme left unnamed
     */
    public String protectionScheme() { return _protectionScheme; }

    /**
     * Tells whether the samples are protected (the entry is {@code encv}, {@code enca} or {@code enct}
     * with a named scheme).
     *
     * @return true when {@link #protectionScheme()} is not null
     */
    public boolean isProtected() { return _protectionScheme != null; }

    /**
     * Returns the media time presentation starts from: that of the first edit that is not empty.
     * {@link #timelineOffset()} applies it.
     *
     * @return the media time in {@link #timescale()} ticks; -1 without an edit list, or when every edit
     *     is empty
     */
    public long editMediaTime() { return _editMediaTime; }

    /**
     * Returns how long the empty edits before the first other one delay the track on the movie's
     * timeline (a track starting later than the others).
     *
     * @return the delay in {@link #timescale()} ticks, rounded to the nearest; 0 without empty edits
     */
    public long presentationDelay() { return _presentationDelay; }

    /**
     * Returns the timescale of the movie header ({@code mvhd}), the units of
     * {@link Edit#segmentDuration()}.
     *
     * @return the timescale
     */
    public long movieTimescale() { return _movieTimescale; }

    /**
     * Returns the edit list, every entry in file order.
     *
     * @return an unmodifiable list, empty without an edit list (and under strict rules, which leave it
     *     unread)
     */
    public List<Edit> edits() { return _edits == null ? List.of() : List.of(_edits); }

    /**
     * Returns what to add to a frame's composition time ({@link InternalFrame#pts()}) to place it on
     * the movie's timeline: {@link #presentationDelay()} minus the {@link #editMediaTime()} when there is
     * one. Edits after the first one that is not empty are listed, not applied.
     *
     * @return the offset in {@link #timescale()} ticks
     */
    public long timelineOffset() { return _presentationDelay - Math.max(_editMediaTime, 0); }

    /**
     * Returns every sample entry of the track's sample description, in file order: one for most files,
     * several for a file spliced from different encodings (its frames name theirs by
     * {@link InternalFrame#sampleDescriptionIndex()}). Under the {@code strict} rules a track has one.
     *
     * @return the entries, the first at index 0 with {@link SampleEntry#index()} 1
     */
    public List<SampleEntry> sampleEntries() {
        return _sampleEntries == null ? List.of() : List.of(_sampleEntries);
    }

    /**
     * Returns the sample entry that describes the track: the one whose code, codec string, size, rate and
     * codec bytes this format and {@link Track#codecData()} give (the first, unless a video entry follows
     * another kind).
     *
     * @return the entry; empty for a track without one
     */
    public Optional<SampleEntry> trackEntry() {
        int at = _sampleEntryIndex - 1;
        return _sampleEntries == null || at < 0 || at >= _sampleEntries.length ? Optional.empty()
                                                                                : Optional.of(_sampleEntries[at]);
    }

    /**
     * Returns the pixel aspect ratio ({@code pasp}) of the track's sample entry.
     *
     * @return the ratio; empty without one
     */
    public Optional<SampleEntry.PixelAspect> pixelAspect() { return trackEntry().flatMap(SampleEntry::pixelAspect); }

    /**
     * Returns the bit rates ({@code btrt}) of the track's sample entry.
     *
     * @return the rates; empty without them
     */
    public Optional<SampleEntry.BitRate> bitRate() { return trackEntry().flatMap(SampleEntry::bitRate); }

    /**
     * Returns the colour ({@code colr}: {@code nclx}, {@code rICC}, {@code prof}) of the track's sample entry.
     *
     * @return the colour; empty without one
     */
    public Optional<SampleEntry.Colour> colour() { return trackEntry().flatMap(SampleEntry::colour); }

    /**
     * Returns the HDR mastering display colour volume ({@code mdcv}) of the track's sample entry.
     *
     * @return the volume; empty without one
     */
    public Optional<SampleEntry.MasteringDisplay> masteringDisplay() {
        return trackEntry().flatMap(SampleEntry::masteringDisplay);
    }

    /**
     * Returns the HDR content light level ({@code clli}) of the track's sample entry.
     *
     * @return the levels; empty without them
     */
    public Optional<SampleEntry.ContentLight> contentLight() { return trackEntry().flatMap(SampleEntry::contentLight); }

    @Override
    public boolean equals(Object o) {
        return o instanceof TrackFormat f && Objects.equals(_sampleEntry, f._sampleEntry)
            && Objects.equals(_codec, f._codec) && Objects.equals(_handlerType, f._handlerType)
            && _timescale == f._timescale && Objects.equals(_language, f._language)
            && _duration == f._duration && _width == f._width && _height == f._height
            && _sampleRate == f._sampleRate && _channelCount == f._channelCount
            && Objects.equals(_protectionScheme, f._protectionScheme) && _editMediaTime == f._editMediaTime
            && _presentationDelay == f._presentationDelay && _movieTimescale == f._movieTimescale
            && edits().equals(f.edits()) && _sampleEntryIndex == f._sampleEntryIndex
            && Arrays.equals(_sampleEntries, f._sampleEntries);
    }

    @Override
    public int hashCode() {
        return Objects.hash(_sampleEntry, _codec, _handlerType, _timescale, _language, _duration, _width,
            _height, _sampleRate, _channelCount, _protectionScheme, _editMediaTime, _presentationDelay,
            _movieTimescale, edits());
    }

    @Override
    public String toString() {
        String shape = _width != 0 || _height != 0 ? _width + "x" + _height
            : _sampleRate != 0                     ? _sampleRate + " Hz, " + _channelCount + " ch"
                                                   : "-";
        return String.format("TrackFormat{%s (%s), handler=%s, %s, timescale=%d, language=%s%s}", _codec,
            _sampleEntry, _handlerType, shape, _timescale, _language,
            _protectionScheme == null ? "" : ", protected=" + _protectionScheme);
    }
}
