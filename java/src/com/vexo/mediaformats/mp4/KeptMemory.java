package com.vexo.mediaformats.mp4;

/**
 * The natives of the kept-memory cap, and the system property applied at load. A class of its own, with
 * no static initialiser: the loader calls it while it holds its lock, and must not wait there for the
 * initialisation of a class that waits for that lock ({@link Utils} loads the library when initialised).
 */
final class KeptMemory {
    private KeptMemory() {}

    static native void setCap(long bytes);

    static native long cap();

    static native long kept();

    static native void freeAll();

    /** Applies {@link Utils#KEPT_MEMORY_PROPERTY}; called once the library is loaded. */
    static void applyProperty() {
        String value = System.getProperty(Utils.KEPT_MEMORY_PROPERTY, "").trim();
        if (value.isEmpty()) {
            return;
        }
        long bytes;
        try {
            bytes = Long.parseLong(value);
        } catch (NumberFormatException e) {
            bytes = -1;
        }
        if (bytes < 0) {
            throw new UnsatisfiedLinkError("-D" + Utils.KEPT_MEMORY_PROPERTY + "=" + value
                + " is not a number of bytes; set it to 0 (keep nothing) or more");
        }
        setCap(bytes);
    }
}
