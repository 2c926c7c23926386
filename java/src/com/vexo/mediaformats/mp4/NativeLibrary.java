package com.vexo.mediaformats.mp4;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Map;
import java.util.Set;
import java.util.regex.Pattern;

/**
 * Loads {@code libvexo_mp4parser_jni} once per class loader, before the first native call.
 *
 * <p>Where it comes from, first match wins:
 *
 * <ol>
 *   <li>the file named by the system property {@value #LIBRARY_PROPERTY}, if set;
 *   <li>a copy on {@code java.library.path}, so a deployment can pin its own build;
 *   <li>the copy packed in the jar for this machine ({@code native/linux-x86_64/} where {@code os.arch} is
 *       {@code amd64} or {@code x86_64}, {@code native/linux-aarch64/} where it is {@code aarch64}), written
 *       to a file readable only by its owner in
 *       the folder named by {@value #FOLDER_PROPERTY} (default {@code java.io.tmpdir}), loaded from there and
 *       removed when the virtual machine exits. The folder must be writable and allow execution. Each copy
 *       has a lock file held while its virtual machine runs, so copies left by virtual machines that
 *       crashed or were killed are removed by the next load.
 * </ol>
 *
 * <p>Once loaded, the library takes its settings from system properties: {@value #THREADS_PROPERTY} (see
 * {@link #setThreads(int)}).
 *
 * <p>A failed load throws {@link UnsatisfiedLinkError} with a message that says what to change, and every
 * later use of the Java API throws the same message again (the classes stay usable: no {@link
 * NoClassDefFoundError}). Raw natives called after a failed load throw the virtual machine's own {@link
 * UnsatisfiedLinkError}.
 */
public final class NativeLibrary {
    /** Base name of the library, as {@link System#loadLibrary} expects it. */
    public static final String NAME = "vexo_mp4parser_jni";

    /** System property naming the library file to load, in place of every other place. */
    public static final String LIBRARY_PROPERTY = "vexo.mp4parser.library";

    /**
     * System property naming the folder the jar's copy is extracted to; {@code java.io.tmpdir} when unset.
     */
    public static final String FOLDER_PROPERTY = "vexo.mp4parser.tmpdir";

    /**
     * System property read when the library is loaded: the most threads that index one file at once, the
     * calling thread among them, as {@link #setThreads(int)} sets it. Unset: {@link #defaultThreads()}.
     */
    public static final String THREADS_PROPERTY = "vexo.mp4parser.threads";

    /** The platform folder in the jar of each build packed into it, by the os.arch that runs it on Linux. */
    private static final Map<String, String> PLATFORMS =
        Map.of("amd64", "linux-x86_64", "x86_64", "linux-x86_64", "aarch64", "linux-aarch64");

    /** The jar's copy for this machine, or null where the jar carries none. */
    static final String RESOURCE =
        resourceFor(System.getProperty("os.name", ""), System.getProperty("os.arch", ""));

    /**
     * The jar's copy for a machine.
     *
     * @return its resource name beside this class, or null for a platform the jar carries no build for
     */
    static String resourceFor(String os, String arch) {
        String platform = os.equals("Linux") ? PLATFORMS.get(arch) : null;
        return platform == null ? null : "native/" + platform + "/" + System.mapLibraryName(NAME);
    }

    /** Extracted copies: NAME-RANDOM.so beside its lock file NAME-RANDOM.lock. */
    private static final Pattern COPY = Pattern.compile(Pattern.quote(NAME) + "-\\d+\\.(so|lock)");
    /**
     * Copies made by createTempFile(NAME, ".so") before lock files existed; none can be in use safely told.
     */
    private static final Pattern UNLOCKED_COPY = Pattern.compile(Pattern.quote(NAME) + "\\d+\\.so");

    private static final FileAttribute<Set<PosixFilePermission>> OWNER_ONLY =
        PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------"));

    /** Set once loaded; volatile, so that the check of every later use takes no lock. */
    private static volatile String origin;
    private static boolean fromJar;
    private static String failure;
    /** Held for the life of the virtual machine: closing the channel would release the lock. */
    private static FileChannel heldLock;

    private NativeLibrary() {}

    /**
     * Loads the library unless this class has done so already; safe to call from any thread.
     *
     * @throws UnsatisfiedLinkError when the library cannot be loaded, with what to change; on every call
     *     after a failure, with the same message
     */
    public static void load() {
        if (origin == null) {
            loadLocked();
        }
    }

    private static synchronized void loadLocked() {
        if (origin != null) {
            return;
        }
        if (failure != null) {
            throw new UnsatisfiedLinkError(failure);
        }
        try {
            loadOnce();
            applySettings();
            KeptMemory.applyProperty();
        } catch (UnsatisfiedLinkError | IOException | RuntimeException e) {
            origin = null; // a setting refused after the load fails every use, as a failed load does
            failure = e instanceof UnsatisfiedLinkError ? e.getMessage() : describe(e);
            UnsatisfiedLinkError error = new UnsatisfiedLinkError(failure);
            error.initCause(e);
            throw error;
        }
    }

    /**
     * Loads as {@link #load()} does, for static initialisers, which must not fail: the failure waits for the
     * first use.
     */
    static void loadQuietly() {
        try {
            load();
        } catch (UnsatisfiedLinkError e) {
            // Kept for every use of the Java API.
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
     * @return true when it was, false when it came from elsewhere or is not loaded yet
     */
    public static synchronized boolean extracted() { return fromJar; }

    private static void loadOnce() throws IOException {
        String explicit = System.getProperty(LIBRARY_PROPERTY, "");
        if (!explicit.isEmpty()) {
            Path file = Path.of(explicit).toAbsolutePath();
            if (!Files.isRegularFile(file)) {
                throw new UnsatisfiedLinkError(LIBRARY_PROPERTY + " names " + file + ", which is not a file");
            }
            System.load(file.toString());
            origin = file.toString();
            return;
        }
        String os = System.getProperty("os.name", "");
        String arch = System.getProperty("os.arch", "");
        String resource = resourceFor(os, arch);
        if (resource == null) {
            throw new UnsatisfiedLinkError("lib" + NAME
                + " is built for linux-x86_64 and linux-aarch64 only, "
                + "and this virtual machine runs on " + os + " " + arch + "; set -D" + LIBRARY_PROPERTY
                + "=FILE to load a build made for it");
        }
        Path onLibraryPath = findOnLibraryPath();
        if (onLibraryPath != null) {
            System.loadLibrary(NAME);
            origin = onLibraryPath.toString();
            return;
        }
        Path extracted = extract(resource);
        try {
            System.load(extracted.toString());
        } catch (UnsatisfiedLinkError e) {
            throw new UnsatisfiedLinkError("cannot load lib" + NAME + " extracted to " + extracted + ": "
                + e.getMessage() + loadHint(e.getMessage()));
        }
        fromJar = true;
        origin = extracted.toString();
    }

    /**
     * Sets the most threads that index one file at once, the calling thread among them, for the whole
     * process: the library starts at most {@code threads - 1} threads in all, however many files are indexed
     * at once, and ends them when they have been idle for a second. A thread that cannot be started (a
     * process or cgroup limit) costs speed only: its work runs on the threads there are. Loads the library
     * first.
     *
     * @param threads 0 or 1 to index on the calling thread only; more to share large sample tables among
     *     that many threads
     * @throws IllegalArgumentException if threads is negative
     * @throws UnsatisfiedLinkError if the library cannot be loaded
     */
    public static void setThreads(int threads) {
        if (threads < 0) {
            throw new IllegalArgumentException("threads must be 0 or more, not " + threads);
        }
        load();
        setThreadsNative(threads);
    }

    /**
     * Tells the most threads that index one file at once, as set or by default.
     *
     * @return 1 or more
     * @throws UnsatisfiedLinkError if the library cannot be loaded
     */
    public static int threads() {
        load();
        return threadsNative();
    }

    /**
     * Tells the default of {@link #threads()}: the CPUs this process may use (its CPU affinity and its
     * cgroup's CPU quota), up to 8.
     *
     * @return 1 to 8
     * @throws UnsatisfiedLinkError if the library cannot be loaded
     */
    public static int defaultThreads() {
        load();
        return defaultThreadsNative();
    }

    private static void applySettings() {
        String threads = System.getProperty(THREADS_PROPERTY, "").trim();
        if (threads.isEmpty()) {
            return;
        }
        int value = -1;
        try {
            value = Integer.parseInt(threads);
        } catch (NumberFormatException e) {
            // Told below, as a negative number is.
        }
        if (value < 0) {
            throw new UnsatisfiedLinkError("-D" + THREADS_PROPERTY + "=" + threads + " is not a number of threads; "
                + "set it to 0 or 1 (on the calling thread only) or more, or leave it unset for the default");
        }
        setThreadsNative(value);
    }

    private static native void setThreadsNative(int threads);

    private static native int threadsNative();

    private static native int defaultThreadsNative();

    private static String describe(Throwable e) {
        return "cannot extract lib" + NAME + " into " + folder() + ": " + e + "; set -D" + FOLDER_PROPERTY
            + "=DIR to a writable folder that allows execution, or -D" + LIBRARY_PROPERTY + "=FILE";
    }

    // What to change, from the loader's own words: a folder mounted noexec fails to map the code.
    private static String loadHint(String cause) {
        String text = cause == null ? "" : cause;
        if (text.contains("failed to map segment") || text.contains("Operation not permitted")
            || text.contains("Permission denied")) {
            return "; the folder may not allow execution (noexec): set -D" + FOLDER_PROPERTY
                + "=DIR to a folder that does, or -D" + LIBRARY_PROPERTY + "=FILE";
        }
        return "; set -D" + LIBRARY_PROPERTY + "=FILE to load a build that fits this system";
    }

    // Absolute: System.load takes nothing else, and a relative folder is meant from the working directory.
    private static Path folder() {
        return Path.of(System.getProperty(FOLDER_PROPERTY, System.getProperty("java.io.tmpdir"))).toAbsolutePath();
    }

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

    private static Path extract(String resource) throws IOException {
        try (InputStream in = NativeLibrary.class.getResourceAsStream(resource)) {
            if (in == null) {
                throw new UnsatisfiedLinkError("no " + NAME + " on java.library.path and no " + resource
                    + " in the jar; set -D" + LIBRARY_PROPERTY + "=FILE");
            }
            Path folder = folder();
            removeStaleCopies(folder);
            // The lock comes first: a copy without one is stale by definition.
            Path lock = lockNewCopy(folder);
            lock.toFile().deleteOnExit();
            String base = lock.getFileName().toString().replaceFirst("\\.lock$", "");
            Path target = folder.resolve(base + ".so");
            Files.createFile(target, OWNER_ONLY);
            target.toFile().deleteOnExit();
            // Written in place: replacing the file would drop its owner-only permissions.
            try (OutputStream out = Files.newOutputStream(target)) {
                in.transferTo(out);
            }
            return target;
        }
    }

    /**
     * Creates and locks a new copy's lock file. Between its creation and its lock another virtual machine's
     * clean-up can find it free and remove it: then it starts again with another name.
     */
    private static Path lockNewCopy(Path folder) throws IOException {
        for (int attempt = 1;; attempt++) {
            Path lock = Files.createTempFile(folder, NAME + "-", ".lock", OWNER_ONLY);
            FileChannel channel = null;
            try {
                Object created = Files.readAttributes(lock, BasicFileAttributes.class).fileKey();
                channel = FileChannel.open(lock, StandardOpenOption.WRITE);
                channel.lock();
                if (created.equals(Files.readAttributes(lock, BasicFileAttributes.class).fileKey())) {
                    heldLock = channel;
                    return lock;
                }
            } catch (NoSuchFileException e) {
                // Removed before it was ours.
            }
            if (channel != null) {
                channel.close();
            }
            if (attempt == 5) {
                throw new IOException(
                    "the lock files made in " + folder + " kept being removed by other loads");
            }
        }
    }

    /**
     * Removes the copies whose virtual machine is gone: their lock file is free (or missing). Copies
     * of other users cannot be opened and stay; so do copies in use.
     */
    private static void removeStaleCopies(Path folder) {
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(folder, NAME + "*")) {
            for (Path entry : entries) {
                String name = entry.getFileName().toString();
                if (UNLOCKED_COPY.matcher(name).matches()) {
                    Files.deleteIfExists(entry);
                } else if (COPY.matcher(name).matches() && name.endsWith(".lock")) {
                    removeIfStale(entry, folder.resolve(name.replaceFirst("\\.lock$", ".so")));
                } else if (COPY.matcher(name).matches()
                    && !Files.exists(folder.resolve(name.replaceFirst("\\.so$", ".lock")))) {
                    Files.deleteIfExists(entry);
                }
            }
        } catch (IOException | RuntimeException e) {
            // Clean-up is a courtesy: a folder that cannot be listed fails later, with a clear message.
        }
    }

    private static void removeIfStale(Path lock, Path copy) {
        try (FileChannel channel = FileChannel.open(lock, StandardOpenOption.WRITE)) {
            FileLock free = channel.tryLock();
            if (free == null) {
                return; // its virtual machine runs
            }
            Files.deleteIfExists(copy);
            Files.deleteIfExists(lock);
            free.release();
        } catch (OverlappingFileLockException e) {
            // Held by this virtual machine (another class loader's copy).
        } catch (IOException e) {
            // Not ours to open, or gone meanwhile.
        }
    }
}
