package com.vexo.mediaformats.mp4;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;

/**
 * Loads {@code libvexo_mp4parser_jni} once per class loader, before the first native call.
 *
 * <p>A copy found on {@code java.library.path} wins, so a deployment can pin its own build. Otherwise the
 * copy packed in the jar is written to a temporary file readable only by its owner, loaded from there and
 * removed when the virtual machine exits.
 */
public final class NativeLibrary {
    /** Base name of the library, as {@link System#loadLibrary} expects it. */
    public static final String NAME = "vexo_mp4parser_jni";

    static final String RESOURCE = "native/linux-x86_64/" + System.mapLibraryName(NAME);

    private static String origin;
    private static boolean fromJar;

    private NativeLibrary() {}

    /**
     * Loads the library unless this class has done so already; safe to call from any thread.
     *
     * @throws UnsatisfiedLinkError when neither {@code java.library.path} nor the jar provides it
     */
    public static synchronized void load() {
        if (origin != null) {
            return;
        }
        Path onLibraryPath = findOnLibraryPath();
        if (onLibraryPath != null) {
            System.loadLibrary(NAME);
            origin = onLibraryPath.toString();
        } else {
            Path extracted = extract();
            System.load(extracted.toString());
            origin = extracted.toString();
            fromJar = true;
        }
    }

    /**
     * Tells where the library was loaded from.
     *
     * @return the file that was loaded, or null before {@link #load()}
     */
    public static synchronized String origin() { return origin; }

    /**
     * Tells whether the loaded library was extracted from the jar.
     *
     * @return true when it was, false when it came from {@code java.library.path} or is not loaded yet
     */
    public static synchronized boolean extracted() { return fromJar; }

    private static Path findOnLibraryPath() {
        String paths = System.getProperty("java.library.path", "");
        String file = System.mapLibraryName(NAME);
        for (String dir : paths.split(File.pathSeparator)) {
            if (dir.isEmpty()) {
                continue;
            }
            Path candidate = Path.of(dir, file);
            if (Files.isRegularFile(candidate)) {
                return candidate;
            }
        }
        return null;
    }

    private static Path extract() {
        try (InputStream in = NativeLibrary.class.getResourceAsStream(RESOURCE)) {
            if (in == null) {
                throw new UnsatisfiedLinkError(
                    "no " + NAME + " on java.library.path and no " + RESOURCE + " in the jar");
            }
            Path target = Files.createTempFile(NAME, ".so",
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
            target.toFile().deleteOnExit();
            // Written in place: replacing the file would drop its owner-only permissions.
            try (OutputStream out = Files.newOutputStream(target)) {
                in.transferTo(out);
            }
            return target;
        } catch (IOException e) {
            throw new UncheckedIOException("cannot extract " + RESOURCE, e);
        }
    }
}
