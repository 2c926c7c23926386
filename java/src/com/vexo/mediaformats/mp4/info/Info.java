package com.vexo.mediaformats.mp4.info;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Objects;

/**
 * The structure of the input: the movie header, one record per fragment in file order, and the header
 * (up to the end of {@code moov}) and payload ranges.
 *
 * <p>The records give where each timing field lies; read the values with a {@link FieldReader} over the
 * same input (or the parser's own), and rewrite them in place with {@link FragmentRewriter}. Two infos are
 * equal when every position and duration in them is.
 */
public final class Info {
    private MOOV _moov;
    private ArrayList<MOOF> _moofs;
    private Bounds _header;
    private Bounds _payload;

    // Made by the library without a constructor.
    private Info() {}

    /**
     * Returns the movie header.
     *
     * @return the {@code moov} record
     */
    public MOOV moov() { return _moov; }

    /**
     * Returns the fragments in file order.
     *
     * @return an unmodifiable view
     */
    public List<MOOF> moofs() { return _moofs == null ? List.of() : Collections.unmodifiableList(_moofs); }

    /**
     * Returns the range from the start of the input to the end of {@code moov}.
     *
     * @return the header range
     */
    public Bounds header() { return _header; }

    /**
     * Returns the range from the end of {@code moov} to the end of the last complete top-level atom.
     *
     * @return the payload range
     */
    public Bounds payload() { return _payload; }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof Info)) {
            return false;
        }
        Info i = (Info) other;
        return Objects.equals(_moov, i._moov) && moofs().equals(i.moofs())
            && Objects.equals(_header, i._header) && Objects.equals(_payload, i._payload);
    }

    @Override
    public int hashCode() {
        return Objects.hash(_moov, moofs(), _header, _payload);
    }

    @Override
    public String toString() {
        return "Info{header=" + _header + ", payload=" + _payload + ", moov=" + _moov
            + ", moofs=" + (_moofs == null ? 0 : _moofs.size()) + "}";
    }
}
