package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/** Runs a probe class in a fresh virtual machine with -Xcheck:jni and captures both output streams. */
final class ChildJvm {
    /** What a child printed, as raw bytes decoded as ISO-8859-1 so escape sequences survive unchanged. */
    record Result(int exitCode, String stdout, String stderr) {
        /** Asserts a clean run: exit 0 and no JNI check complaint on either stream. */
        Result assertClean(String label) {
            assertEquals(0, exitCode, label + " exit code; stderr:\n" + stderr + "\nstdout:\n" + stdout);
            for (String text : List.of(stdout, stderr)) {
                assertFalse(text.contains("WARNING") || text.contains("FATAL ERROR"), label + ":\n" + text);
            }
            return this;
        }
    }

    private ChildJvm() {}

    /** The class path of this test run, shared by the children unless a probe needs its own. */
    static String testClassPath() { return System.getProperty("java.class.path"); }

    static Result run(String classPath, List<String> jvmOptions, Class<?> main, String... args) {
        return run(List.of(), classPath, jvmOptions, main, args);
    }

    /**
     * As {@link #run(String, List, Class, String...)}, with the java command run through a prefix command.
     */
    static Result run(
        List<String> prefix, String classPath, List<String> jvmOptions, Class<?> main, String... args) {
        return run(prefix, classPath, jvmOptions, main.getName(), args);
    }

    /** As {@link #run(List, String, List, Class, String...)}, for a main class outside the test jar. */
    static Result run(
        List<String> prefix, String classPath, List<String> jvmOptions, String main, String... args) {
        return run(prefix, null, classPath, jvmOptions, main, args);
    }

    /**
     * As {@link #run(String, List, Class, String...)}, as an unprivileged user when this test runs as root,
     * to whom every file is open.
     */
    static Result runUnprivileged(String classPath, List<String> jvmOptions, Class<?> main, String... args) {
        if (!"root".equals(System.getProperty("user.name"))) {
            return run(classPath, jvmOptions, main, args);
        }
        return runAsOtherUser(List.of("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"),
            classPath, jvmOptions, main.getName(), args);
    }

    /**
     * As {@link #run(List, String, List, String, String...)}, for a prefix that starts the child as another
     * user. That user may not reach the build tree (a checkout under /root, say): the child runs from
     * world-readable copies of the class path, in a folder of its own that is removed after.
     */
    static Result runAsOtherUser(
        List<String> prefix, String classPath, List<String> jvmOptions, String main, String... args) {
        try {
            Path folder = Files.createTempDirectory("vexo-unprivileged");
            try {
                List<String> copies = new ArrayList<>();
                int n = 0;
                for (String entry : classPath.split(File.pathSeparator)) {
                    Path from = Path.of(entry);
                    Path to = folder.resolve(n++ + "-" + from.getFileName());
                    copyTree(from, to);
                    copies.add(to.toString());
                }
                openToAll(folder);
                return run(
                    prefix, folder.toFile(), String.join(File.pathSeparator, copies), jvmOptions, main, args);
            } finally {
                removeTree(folder);
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /**
     * What runs this build's own binaries where the kernel cannot (an emulator, for a cross build's tests),
     * to put before a child's command; empty elsewhere.
     */
    static List<String> launcher() {
        String launcher = System.getProperty("vexo.launcher", "");
        return launcher.isEmpty() ? List.of() : List.of(launcher.split(" "));
    }

    private static Result run(List<String> prefix, File directory, String classPath, List<String> jvmOptions,
        String main, String... args) {
        List<String> command = new ArrayList<>(prefix);
        command.addAll(launcher());
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        command.addAll(jvmOptions);
        command.add("-cp");
        command.add(classPath);
        command.add(main);
        command.addAll(List.of(args));
        try {
            File out = File.createTempFile("vexo-child", ".out");
            File err = File.createTempFile("vexo-child", ".err");
            try {
                Process process = new ProcessBuilder(command)
                                      .directory(directory)
                                      .redirectOutput(out)
                                      .redirectError(err)
                                      .start();
                assertTrue(process.waitFor(5, TimeUnit.MINUTES), "child timed out: " + command);
                return new Result(process.exitValue(), read(out.toPath()), read(err.toPath()));
            } finally {
                out.delete();
                err.delete();
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException(e);
        }
    }

    private static void copyTree(Path from, Path to) throws IOException {
        try (Stream<Path> paths = Files.walk(from)) {
            for (Path path : (Iterable<Path>) paths::iterator) {
                Files.copy(path, to.resolve(from.relativize(path).toString()));
            }
        }
    }

    /** Folders rwxr-xr-x, files rw-r--r--, from folder down. */
    private static void openToAll(Path folder) throws IOException {
        try (Stream<Path> paths = Files.walk(folder)) {
            for (Path path : (Iterable<Path>) paths::iterator) {
                Files.setPosixFilePermissions(path,
                    PosixFilePermissions.fromString(Files.isDirectory(path) ? "rwxr-xr-x" : "rw-r--r--"));
            }
        }
    }

    private static void removeTree(Path folder) throws IOException {
        try (Stream<Path> paths = Files.walk(folder)) {
            for (Path path : (Iterable<Path>) paths.sorted(Comparator.reverseOrder())::iterator) {
                Files.delete(path);
            }
        }
    }

    static Result run(Class<?> main, String... args) { return run(testClassPath(), List.of(), main, args); }

    private static String read(Path file) throws IOException {
        return new String(Files.readAllBytes(file), StandardCharsets.ISO_8859_1);
    }
}
