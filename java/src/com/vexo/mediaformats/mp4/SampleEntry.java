package com.vexo.mediaformats.mp4;

import java.util.Arrays;
import java.util.Objects;
import java.util.Optional;

/**
 * One sample entry of a track's sample description ({@code stsd}): its code, codec string, picture size
 * or audio rate and channels, configuration bytes, and the boxes a player asks for beside them (pixel
 * aspect, bit rates, colour, HDR mastering display and content light level). A track lists one entry per
 * description, in file order ({@link TrackFormat#sampleEntries()}); each frame names its own by its
 * {@link InternalFrame#sampleDescriptionIndex() sample description index}. Files spliced from two
 * encodings, such as an advert inserted or a resolution change mid-recording, have several.
 *
 * <p>The native library fills the fields; an entry is a copy and stays valid after the parser is fed again
 * or closed. The boxes are read under the {@code iso} rules only.
 */
public final class SampleEntry {
    private int _index;
    private String _sampleEntry;
    private String _codec;
    private int _width;
    private int _height;
    private int _sampleRate;
    private int _channelCount;
    private String _protectionScheme;
    private byte[] _codecData;
    private long _paspH;
    private long _paspV;
    private boolean _hasBitRate;
    private long _bufferSize;
    private long _maxBitrate;
    private long _avgBitrate;
    private String _colourType;
    private int _colourPrimaries;
    private int _colourTransfer;
    private int _colourMatrix;
    private boolean _colourFullRange;
    private byte[] _iccProfile;
    private boolean _hasMasteringDisplay;
    private int _displayX0;
    private int _displayY0;
    private int _displayX1;
    private int _displayY1;
    private int _displayX2;
    private int _displayY2;
    private int _whitePointX;
    private int _whitePointY;
    private long _maxLuminance;
    private long _minLuminance;
    private boolean _hasContentLight;
    private int _maxContentLightLevel;
    private int _maxPicAverageLightLevel;

    // Made only by the native library, without running a constructor.
    private SampleEntry() {}

    /**
     * The pixel aspect ratio of {@code pasp}: a pixel is {@code hSpacing / vSpacing} as wide as it is high.
     *
     * @param hSpacing the relative width of a pixel
     * @param vSpacing the relative height of a pixel
     */
    public record PixelAspect(long hSpacing, long vSpacing) {}

    /**
     * The bit rates of {@code btrt}.
     *
     * @param bufferSize the decoding buffer size in bytes
     * @param maxBitrate the largest rate over any second, in bits per second
     * @param avgBitrate the average rate, in bits per second
     */
    public record BitRate(long bufferSize, long maxBitrate, long avgBitrate) {}

    /**
     * The colour of {@code colr}: code points of ISO/IEC 23091-2 for {@code nclx} (and QuickTime's
     * {@code nclc}, which has no range bit), or an ICC profile for {@code rICC} and {@code prof}.
     *
     * @param colourType {@code "nclx"}, {@code "nclc"}, {@code "rICC"} or {@code "prof"}
     * @param primaries the colour primaries (1 BT.709, 9 BT.2020, ...); 0 for an ICC profile
     * @param transfer the transfer characteristics (1 BT.709, 16 PQ, 18 HLG, ...); 0 for an ICC profile
     * @param matrix the matrix coefficients (1 BT.709, 9 BT.2020 non-constant, ...); 0 for an ICC profile
     * @param fullRange the full-range flag of {@code nclx}
     * @param iccProfile the ICC profile as stored; empty for {@code nclx} and {@code nclc}
     */
    public record Colour(String colourType, int primaries, int transfer, int matrix, boolean fullRange,
        byte[] iccProfile) {
        /**
         * Keeps its own copy of the profile.
         *
         * @param colourType {@code "nclx"}, {@code "nclc"}, {@code "rICC"} or {@code "prof"}
         * @param primaries the colour primaries
         * @param transfer the transfer characteristics
         * @param matrix the matrix coefficients
         * @param fullRange the full-range flag
         * @param iccProfile the ICC profile
         */
        public Colour {
            iccProfile = iccProfile.clone();
        }

        /**
         * Returns a copy of the ICC profile.
         *
         * @return the profile bytes; empty for {@code nclx} and {@code nclc}
         */
        @Override
        public byte[] iccProfile() { return iccProfile.clone(); }

        @Override
        public boolean equals(Object o) {
            return o instanceof Colour c && colourType.equals(c.colourType) && primaries == c.primaries
                && transfer == c.transfer && matrix == c.matrix && fullRange == c.fullRange
                && Arrays.equals(iccProfile, c.iccProfile);
        }

        @Override
        public int hashCode() {
            return Objects.hash(colourType, primaries, transfer, matrix, fullRange) * 31 + Arrays.hashCode(iccProfile);
        }

        @Override
        public String toString() {
            return "Colour[" + colourType + ", primaries=" + primaries + ", transfer=" + transfer + ", matrix="
                + matrix + ", fullRange=" + fullRange + ", iccProfile=" + iccProfile.length + " bytes]";
        }
    }

    /**
     * The mastering display colour volume of {@code mdcv} (SMPTE ST 2086), as HDR10 carries it.
     * Chromaticities count in units of 0.00002, luminances in units of 0.0001 cd/m².
     *
     * @param primariesX the x of the three display primaries, in the order the box lists them (HEVC's
     *     green, blue, red)
     * @param primariesY their y, in the same order
     * @param whitePointX the x of the white point
     * @param whitePointY the y of the white point
     * @param maxLuminance the largest display luminance
     * @param minLuminance the smallest display luminance
     */
    public record MasteringDisplay(int[] primariesX, int[] primariesY, int whitePointX, int whitePointY,
        long maxLuminance, long minLuminance) {
        /**
         * Keeps its own copies of the coordinates.
         *
         * @param primariesX the x of the three display primaries
         * @param primariesY their y
         * @param whitePointX the x of the white point
         * @param whitePointY the y of the white point
         * @param maxLuminance the largest display luminance
         * @param minLuminance the smallest display luminance
         */
        public MasteringDisplay {
            primariesX = primariesX.clone();
            primariesY = primariesY.clone();
        }

        /**
         * Returns a copy of the primaries' x coordinates.
         *
         * @return three values
         */
        @Override
        public int[] primariesX() { return primariesX.clone(); }

        /**
         * Returns a copy of the primaries' y coordinates.
         *
         * @return three values
         */
        @Override
        public int[] primariesY() { return primariesY.clone(); }

        @Override
        public boolean equals(Object o) {
            return o instanceof MasteringDisplay m && Arrays.equals(primariesX, m.primariesX)
                && Arrays.equals(primariesY, m.primariesY) && whitePointX == m.whitePointX
                && whitePointY == m.whitePointY && maxLuminance == m.maxLuminance && minLuminance == m.minLuminance;
        }

        @Override
        public int hashCode() {
            return Objects.hash(Arrays.hashCode(primariesX), Arrays.hashCode(primariesY), whitePointX, whitePointY,
                maxLuminance, minLuminance);
        }

        @Override
        public String toString() {
            return "MasteringDisplay[x=" + Arrays.toString(primariesX) + ", y=" + Arrays.toString(primariesY)
                + ", whitePoint=" + whitePointX + "," + whitePointY + ", luminance=" + minLuminance + ".."
                + maxLuminance + "]";
        }
    }

    /**
     * The content light level of {@code clli}, in cd/m².
     *
     * @param maxContentLightLevel the brightest pixel of the content (MaxCLL)
     * @param maxPicAverageLightLevel the brightest frame on average (MaxFALL)
     */
    public record ContentLight(int maxContentLightLevel, int maxPicAverageLightLevel) {}

    /**
     * Returns the sample description index of this entry: its position in the {@code stsd}, from 1.
     *
     * @return the index
     */
    public int index() { return _index; }

    /**
     * Returns the entry's four-character code; for a protected entry the original format its {@code frma}
     * names.
     *
     * @return the code, such as {@code "avc1"}, {@code "mp4v"} or {@code "samr"}
     */
    public String sampleEntry() { return _sampleEntry; }

    /**
     * Returns the RFC 6381 codec string of the entry, as {@link TrackFormat#codec()} gives the track's.
     *
     * @return the codec string; the entry's own code when nothing more is known
     */
    public String codec() { return _codec; }

    /**
     * Returns the picture width of a visual entry, in the table or not.
     *
     * @return the width in pixels; 0 for other entries
     */
    public int width() { return _width; }

    /**
     * Returns the picture height of a visual entry.
     *
     * @return the height in pixels; 0 for other entries
     */
    public int height() { return _height; }

    /**
     * Returns the audio sample rate, from the codec configuration where it holds it, else from the entry.
     *
     * @return the rate in Hz; 0 for entries that are not audio
     */
    public int sampleRate() { return _sampleRate; }

    /**
     * Returns the audio channel count, from the codec configuration where it holds it, else from the entry.
     *
     * @return the channel count; 0 for entries that are not audio
     */
    public int channelCount() { return _channelCount; }

    /**
     * Returns the protection scheme of a protected entry ({@code schm}).
     *
     * @return {@code "cenc"}, {@code "cbcs"}, ...; null for a clear entry
     */
    public String protectionScheme() { return _protectionScheme; }

    /**
     * Returns a copy of the entry's codec configuration bytes: the body of its configuration box, as
     * {@link Track#codecData()} gives the first entry's.
     *
     * @return the bytes; empty when the entry has none
     */
    public byte[] codecData() { return _codecData == null ? new byte[0] : _codecData.clone(); }

    /**
     * Returns the pixel aspect ratio of the entry's {@code pasp}.
     *
     * @return the ratio; empty without a {@code pasp}
     */
    public Optional<PixelAspect> pixelAspect() {
        return _paspH == 0 && _paspV == 0 ? Optional.empty() : Optional.of(new PixelAspect(_paspH, _paspV));
    }

    /**
     * Returns the bit rates of the entry's {@code btrt}.
     *
     * @return the rates; empty without a {@code btrt}
     */
    public Optional<BitRate> bitRate() {
        return _hasBitRate ? Optional.of(new BitRate(_bufferSize, _maxBitrate, _avgBitrate)) : Optional.empty();
    }

    /**
     * Returns the colour of the entry's first {@code colr}.
     *
     * @return the colour; empty without a {@code colr} of a known colour type
     */
    public Optional<Colour> colour() {
        if (_colourType == null) {
            return Optional.empty();
        }
        byte[] icc = _iccProfile == null ? new byte[0] : _iccProfile;
        return Optional.of(
            new Colour(_colourType, _colourPrimaries, _colourTransfer, _colourMatrix, _colourFullRange, icc));
    }

    /**
     * Returns the mastering display colour volume of the entry's {@code mdcv}.
     *
     * @return the volume; empty without an {@code mdcv}
     */
    public Optional<MasteringDisplay> masteringDisplay() {
        if (!_hasMasteringDisplay) {
            return Optional.empty();
        }
        return Optional.of(new MasteringDisplay(new int[] {_displayX0, _displayX1, _displayX2},
            new int[] {_displayY0, _displayY1, _displayY2}, _whitePointX, _whitePointY, _maxLuminance,
            _minLuminance));
    }

    /**
     * Returns the content light level of the entry's {@code clli}.
     *
     * @return the levels; empty without a {@code clli}
     */
    public Optional<ContentLight> contentLight() {
        return _hasContentLight ? Optional.of(new ContentLight(_maxContentLightLevel, _maxPicAverageLightLevel))
                                : Optional.empty();
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof SampleEntry e && _index == e._index && Objects.equals(_sampleEntry, e._sampleEntry)
            && Objects.equals(_codec, e._codec) && _width == e._width && _height == e._height
            && _sampleRate == e._sampleRate && _channelCount == e._channelCount
            && Objects.equals(_protectionScheme, e._protectionScheme) && Arrays.equals(codecData(), e.codecData())
            && pixelAspect().equals(e.pixelAspect()) && bitRate().equals(e.bitRate()) && colour().equals(e.colour())
            && masteringDisplay().equals(e.masteringDisplay()) && contentLight().equals(e.contentLight());
    }

    @Override
    public int hashCode() {
        return Objects.hash(_index, _sampleEntry, _codec, _width, _height, _sampleRate, _channelCount);
    }

    @Override
    public String toString() {
        String shape = _width != 0 || _height != 0 ? _width + "x" + _height
            : _sampleRate != 0 ? _sampleRate + " Hz, " + _channelCount + " ch" : "-";
        return String.format("SampleEntry{%d: %s (%s), %s}", _index, _codec, _sampleEntry, shape);
    }
}
