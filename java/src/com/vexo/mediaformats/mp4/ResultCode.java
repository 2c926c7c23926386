package com.vexo.mediaformats.mp4;

import java.util.HashMap;
import java.util.Map;
import java.util.Optional;

/**
 * Every result code the library's modules define, with its text.
 *
 * <p>A result code is a 32-bit value: 0 is success; a failure has bit 31 set and bit 30 clear, the module
 * in bits 29..16 and the module's own code in bits 15..0, so it reads as a negative Java int. {@link
 * #format(int)} shows any code the one way this library shows codes everywhere: eight hex digits and the
 * text, for example {@code 0x80020005 Need more data}.
 *
 * <p>Module 0 ({@link Module#ERRNO}) carries an operating-system error number as its own code and
 * describes it with the system's text; the library raises none of them today, so they have no constant
 * here, but {@link #format(int)} and {@link Utils#getErrorDescription(int)} describe them. Each table
 * module's code 0 ("OK") exists but is never returned: success is the plain value 0.
 */
public enum ResultCode {
    // Module 1: data sources.
    /** 0x80010000 "OK". Never returned: success is 0. */
    SOURCE_OK(Module.DATA_SOURCE, 0, "OK"),
    /** 0x80010001 "Functionality not yet implemented". */
    SOURCE_NOT_IMPLEMENTED(Module.DATA_SOURCE, 1, "Functionality not yet implemented"),
    /** 0x80010002 "Opening file failed". */
    SOURCE_OPEN_FAILED(Module.DATA_SOURCE, 2, "Opening file failed"),
    /** 0x80010003 "Invalid function parameters". */
    SOURCE_INVALID_PARAMETERS(Module.DATA_SOURCE, 3, "Invalid function parameters"),
    /** 0x80010004 "Specified range not available". */
    SOURCE_RANGE_NOT_AVAILABLE(Module.DATA_SOURCE, 4, "Specified range not available"),
    /** 0x80010005 "Data source does not support put method". */
    SOURCE_PUT_NOT_SUPPORTED(Module.DATA_SOURCE, 5, "Data source does not support put method"),
    // Module 2: the parser.
    /** 0x80020000 "OK". Never returned: success is 0. */
    PARSER_OK(Module.PARSER, 0, "OK"),
    /** 0x80020001 "Functionality not yet implemented". */
    NOT_IMPLEMENTED(Module.PARSER, 1, "Functionality not yet implemented"),
    /** 0x80020002 "Opening the data source failed". */
    OPEN_SOURCE_FAILED(Module.PARSER, 2, "Opening the data source failed"),
    /** 0x80020003 "No valid source defined". */
    NO_VALID_SOURCE(Module.PARSER, 3, "No valid source defined"),
    /** 0x80020004 "No more frames". */
    NO_MORE_FRAMES(Module.PARSER, 4, "No more frames"),
    /** 0x80020005 "Need more data". */
    NEED_MORE_DATA(Module.PARSER, 5, "Need more data"),
    /** 0x80020006 "Incorrect atom size". */
    INCORRECT_ATOM_SIZE(Module.PARSER, 6, "Incorrect atom size"),
    /** 0x80020007 "Incorrect atom structure". */
    INCORRECT_ATOM_STRUCTURE(Module.PARSER, 7, "Incorrect atom structure"),
    /** 0x80020008 "Missing mandatory atom". */
    MISSING_MANDATORY_ATOM(Module.PARSER, 8, "Missing mandatory atom"),
    /** 0x80020009 "Invalid track ID". */
    INVALID_TRACK_ID(Module.PARSER, 9, "Invalid track ID"),
    /** 0x8002000a "Invalid number of codecs per track detected". */
    INVALID_CODEC_COUNT(Module.PARSER, 10, "Invalid number of codecs per track detected"),
    /** 0x8002000b "A fragment detected on a non-fragmented MP4". */
    FRAGMENT_ON_NON_FRAGMENTED(Module.PARSER, 11, "A fragment detected on a non-fragmented MP4"),
    /** 0x8002000c "An atom contains too many samples". */
    TOO_MANY_SAMPLES(Module.PARSER, 12, "An atom contains too many samples"),
    /** 0x8002000d "The TRUN version is not supported". */
    TRUN_VERSION_UNSUPPORTED(Module.PARSER, 13, "The TRUN version is not supported"),
    /** 0x8002000e "No audio/video tracks detected". */
    NO_TRACKS(Module.PARSER, 14, "No audio/video tracks detected"),
    /** 0x8002000f "No valid mp4 parts detected". */
    NO_VALID_PARTS(Module.PARSER, 15, "No valid mp4 parts detected"),
    /** 0x80020010 "Invalid video codec structure". */
    INVALID_VIDEO_CODEC(Module.PARSER, 16, "Invalid video codec structure"),
    /** 0x80020011 "Invalid audio codec structure". */
    INVALID_AUDIO_CODEC(Module.PARSER, 17, "Invalid audio codec structure"),
    /** 0x80020012 "Invalid function parameters". */
    INVALID_PARAMETERS(Module.PARSER, 18, "Invalid function parameters"),
    /** 0x80020013 "Specified range not available". */
    RANGE_NOT_AVAILABLE(Module.PARSER, 19, "Specified range not available"),
    // Module 5: the JNI binding.
    /** 0x80050000 "OK". Never returned: success is 0. */
    JNI_OK(Module.JNI, 0, "OK"),
    /** 0x80050001 "JNI error encountered on java side". */
    JNI_JAVA_SIDE(Module.JNI, 1, "JNI error encountered on java side"),
    /** 0x80050002 "JNI invalid function parameters". */
    JNI_INVALID_PARAMETERS(Module.JNI, 2, "JNI invalid function parameters");

    /** The modules that own result codes, by their id in bits 29..16 of a code. */
    public enum Module {
        /** Id 0: operating-system error numbers, described by the system. */
        ERRNO(0),
        /** Id 1: the data sources (file and memory input). */
        DATA_SOURCE(1),
        /** Id 2: the parser. */
        PARSER(2),
        /** Id 5: the JNI binding. */
        JNI(5);

        private final int id;

        Module(int id) { this.id = id; }

        /**
         * Returns the module id.
         *
         * @return the id in bits 29..16 of the module's codes
         */
        public int id() { return id; }

        /**
         * Finds the module of a failure code.
         *
         * @param code a result code
         * @return the module, or empty for success and for codes of no known module
         */
        public static Optional<Module> of(int code) {
            if ((code & 0xC0000000) != 0x80000000) {
                return Optional.empty();
            }
            int id = (code >>> 16) & 0x3FFF;
            for (Module m : values()) {
                if (m.id == id) {
                    return Optional.of(m);
                }
            }
            return Optional.empty();
        }
    }

    private static final Map<Integer, ResultCode> BY_CODE = new HashMap<>();

    static {
        for (ResultCode c : values()) {
            BY_CODE.put(c.code, c);
        }
    }

    private final Module module;
    private final int localCode;
    private final int code;
    private final String text;

    ResultCode(Module module, int localCode, String text) {
        this.module = module;
        this.localCode = localCode;
        this.code = 0x80000000 | (module.id() << 16) | localCode;
        this.text = text;
    }

    /**
     * Returns the code as the natives return it.
     *
     * @return the 32-bit code as a (negative) Java int
     */
    public int code() { return code; }

    /**
     * Returns the module that owns the code.
     *
     * @return the module
     */
    public Module module() { return module; }

    /**
     * Returns the module's own number for the code.
     *
     * @return bits 15..0 of the code
     */
    public int localCode() { return localCode; }

    /**
     * Returns the text the library gives for the code.
     *
     * @return the text, as {@link Utils#getErrorDescription(int)} returns it
     */
    public String text() { return text; }

    /**
     * Finds the constant of a code.
     *
     * @param code a result code as the natives return it
     * @return the constant, or empty for 0, for codes of module 0 and for codes no module defines
     */
    public static Optional<ResultCode> of(int code) { return Optional.ofNullable(BY_CODE.get(code)); }

    /**
     * Shows a code as this library shows codes everywhere: {@code 0x} and eight hex digits, a blank and
     * the code's text ({@code 0x80020005 Need more data}). Codes without a constant (module 0, unknown
     * codes) take their text from the library.
     *
     * @param code a result code
     * @return the text
     */
    public static String format(int code) {
        String text = of(code).map(ResultCode::text).orElseGet(() -> Utils.getErrorDescription(code));
        return String.format("0x%08x %s", code, text);
    }

    /** Shows the constant as {@link #format(int)} does. */
    @Override
    public String toString() {
        return String.format("0x%08x %s", code, text);
    }
}
