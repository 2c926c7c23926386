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
}
