package com.vexo.mediaformats.mp4;

/** Result-code helpers of the native library. Every method may be called from any thread. */
public final class Utils {
    static { NativeLibrary.loadQuietly(); }

    private Utils() {}

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: the text of a code.
     *
     * <p>Returns the text of any result code the library returned; 0 and unknown codes give "### UNKNOWN
     * ERROR CODE ###".
     *
     * @param code the result code as a Java int
     * @return the description, or null if the string could not be made
     */
    public static native String getErrorDescription(int code);

    /**
     * <a href="doc-files/raw-binding.html">Raw binding</a>: the Java-side failure code.
     *
     * <p>Returns the library's code for failures on the Java side of the binding, "JNI error encountered on
     * java side" (0x80050001, sign-extended to a long).
     *
     * @return -2147155967
     */
    public static native long getGenericJavaErrorCode();

    /**
     * Hands every log line of the library to {@code sink}, or stops doing so for null; {@link NativeLog}
     * is the way to use it. Independent of the console switch {@link Parser#activateInternalLogging}.
     *
     * @param sink receives each line as {@code log(level, text)} on the thread whose native call wrote it,
     *     before that call returns; null switches the sink off
     */
    public static native void setLogSink(NativeLog.Sink sink);

    /**
     * System property setting the cap, in bytes, on the memory the library keeps for later parsers once
     * parsers are closed; {@code 0} keeps nothing. Read once, when the library loads; a value that is not a
     * number of bytes fails the load with a message naming it. Unset: the library's default, 64 MiB.
     */
    public static final String KEPT_MEMORY_PROPERTY = "vexo.mp4parser.keptMemory";

    /**
     * Sets the cap on the memory the library keeps for later parsers (large blocks a closed parser used,
     * their pages advised away so the system may take them); lowering it below what is kept frees what is
     * kept. Applies to the whole process.
     *
     * @param bytes the cap in bytes; 0 keeps nothing
     * @throws IllegalArgumentException when bytes is negative
     */
    public static void setKeptMemory(long bytes) {
        if (bytes < 0) {
            throw new IllegalArgumentException("kept memory must be 0 or more bytes, not " + bytes);
        }
        NativeLibrary.load();
        KeptMemory.setCap(bytes);
    }

    /**
     * Tells the cap on the memory the library keeps.
     *
     * @return the cap in bytes; 0 when nothing is kept
     */
    public static long keptMemory() {
        NativeLibrary.load();
        return KeptMemory.cap();
    }

    /**
     * Tells how much memory the library keeps now for later parsers.
     *
     * @return bytes kept, at most {@link #keptMemory()}
     */
    public static long keptMemoryInUse() {
        NativeLibrary.load();
        return KeptMemory.kept();
    }

    /**
     * Frees everything the library keeps for later parsers and hands the allocator's free pages back to the
     * system. Open parsers keep what they hold.
     */
    public static void freeKeptMemory() {
        NativeLibrary.load();
        KeptMemory.freeAll();
    }
}
