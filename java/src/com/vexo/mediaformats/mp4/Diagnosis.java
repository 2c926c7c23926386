package com.vexo.mediaformats.mp4;

import com.vexo.mediaformats.mp4.Mp4ParserException.Reason;
import java.nio.ByteBuffer;

/**
 * Tells apart the causes one parser code stands for: empty, not MP4 at all, progressive, cut short (and
 * where), fragments without a movie header. The library walks the top-level boxes of the input the code
 * came from, as the mp4index CLI does, so both say the same of an input.
 */
final class Diagnosis {
    private final Reason reason;
    private final String detail;

    private Diagnosis(Reason reason, String detail) {
        this.reason = reason;
        this.detail = detail;
    }

    // Made by the library, which names the reason.
    private Diagnosis(String reason, String detail) { this(Reason.valueOf(reason), detail); }

    Reason reason() { return reason; }

    String detail() { return detail; }

    static Diagnosis of(int code, FrameSource input, InputRules rules) {
        Diagnosis plain = new Diagnosis(Mp4ParserException.reasonOf(code), "");
        if (input == null || rules == null) {
            return plain;
        }
        try {
            Diagnosis found = input.diagnose(code, rules.code());
            return found != null ? found : plain;
        } catch (RuntimeException e) {
            // The input is no longer readable (a stream's bytes released, a file removed): the code says it
            // all.
            return plain;
        }
    }

    /**
     * The library's diagnosis of a code for the input: the file at {@code path}, else {@code size} bytes of
     * {@code array} from {@code base}, else the direct {@code buffer}, else an input of no bytes.
     *
     * @return the diagnosis, or null when the input shows nothing beyond the code
     */
    static native Diagnosis diagnose(
        int code, int rules, String path, byte[] array, int base, int size, ByteBuffer buffer);
}
