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
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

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

    /** As {@link #run(String, List, Class, String...)}, with the java command run through a prefix command. */
    static Result run(List<String> prefix, String classPath, List<String> jvmOptions, Class<?> main, String... args) {
        return run(prefix, classPath, jvmOptions, main.getName(), args);
    }

    /** As {@link #run(List, String, List, Class, String...)}, for a main class outside the test jar. */
    static Result run(
        List<String> prefix, String classPath, List<String> jvmOptions, String main, String... args) {
        List<String> command = new ArrayList<>(prefix);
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
                Process process = new ProcessBuilder(command).redirectOutput(out).redirectError(err).start();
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

    static Result run(Class<?> main, String... args) { return run(testClassPath(), List.of(), main, args); }

    private static String read(Path file) throws IOException {
        return new String(Files.readAllBytes(file), StandardCharsets.ISO_8859_1);
    }
}
