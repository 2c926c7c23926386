package com.vexo.mediaformats.mp4;

/** Result-code helpers of the native library. Every method may be called from any thread. */
public final class Utils {
    static { NativeLibrary.loadQuietly(); }

    private Utils() {}

    /**
     * Returns the text of any result code the library returned; 0 and unknown codes give "### UNKNOWN
     * ERROR CODE ###".
     *
     * @param code the result code as a Java int
     * @return the description, or null if the string could not be made
     */
    public static native String getErrorDescription(int code);

    /**
     * Returns the library's code for failures on the Java side of the binding, "JNI error encountered on
     * java side" (0x80050001, sign-extended to a long).
     *
     * @return -2147155967
     */
    public static native long getGenericJavaErrorCode();
}
