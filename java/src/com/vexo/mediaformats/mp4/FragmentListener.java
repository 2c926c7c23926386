package com.vexo.mediaformats.mp4;

import java.io.IOException;

/**
 * Receives each fragment of a live input as soon as it is complete (see {@link Parser#follow}). It is
 * called on the thread that follows the stream, with the parser's monitor held for the call (not between
 * fragments), so it may call the parser (to read frame bytes, say) but should not block for long: the
 * stream is not read meanwhile, and other threads' calls on the parser wait.
 */
@FunctionalInterface
public interface FragmentListener {
    /**
     * Takes one completed fragment.
     *
     * @param fragment the fragment with its new frames
     * @return true to go on following, false to stop: {@code follow} then returns false at once
     * @throws IOException to stop following with this failure, which {@code follow} passes on
     */
    boolean onFragment(Fragment fragment) throws IOException;
}
