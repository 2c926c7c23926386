package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class LoaderTest {
    @TempDir Path tmp;

    @Test
    void loadsFromTheLibraryPathOrElseFromTheJar() throws Exception {
        Parser.version(false);
        boolean expectExtracted = Boolean.getBoolean("vexo.expect.extracted");
        assertEquals(expectExtracted, NativeLibrary.extracted(), NativeLibrary.origin());
        Path origin = Path.of(NativeLibrary.origin());
        if (!expectExtracted) {
            assertEquals(System.mapLibraryName(NativeLibrary.NAME), origin.getFileName().toString());
            return;
        }
        assertEquals(Path.of(System.getProperty("java.io.tmpdir")), origin.getParent());
        assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(origin)));
        try (InputStream packed = NativeLibrary.class.getResourceAsStream(NativeLibrary.RESOURCE)) {
            assertArrayEquals(packed.readAllBytes(), Files.readAllBytes(origin));
        }
    }

    @Test
    void racingFirstCallsExtractOneCopyThatGoesAtExit() {
        String classPath = System.getProperty("vexo.testsjar") + ":" + System.getProperty("vexo.jar");
        ChildJvm.Result r = ChildJvm.run(classPath, List.of("-Djava.io.tmpdir=" + tmp), LoaderProbe.class)
                                .assertClean("probe");
        String[] lines = r.stdout().split("\n");
        Path origin = Path.of(lines[0]);
        assertEquals(tmp, origin.getParent(), r.stdout());
        assertEquals("1", lines[1], "extracted copies while running");
        assertFalse(Files.exists(origin), "copy left behind: " + origin);
        assertFalse(Files.exists(lockOf(origin)), "lock left behind");
        assertTrue(Files.isDirectory(tmp));
    }

    @Test
    void relativeExtractionFoldersCountFromTheWorkingDirectory() throws Exception {
        Path work = Files.createDirectory(tmp.resolve("work"));
        List<String> inWork = List.of("sh", "-c", "cd \"$0\" && exec \"$@\"", work.toString());
        for (String property : List.of(NativeLibrary.FOLDER_PROPERTY, "java.io.tmpdir")) {
            String folder = "by-" + property;
            Files.createDirectory(work.resolve(folder));
            ChildJvm.Result r = ChildJvm.run(inWork, jarOnly(), List.of("-D" + property + "=" + folder),
                LoadingProbe.class, "load", folder).assertClean(property);
            String[] lines = r.stdout().split("\n");
            assertEquals(work.resolve(folder), Path.of(lines[0]).getParent(), r.stdout());
            assertEquals("true", lines[1], property);
            assertEquals("1", lines[2], property);
        }
    }

    @Test
    void aCopyThatCannotBeLoadedIsReportedInTheLoadersWords() throws Exception {
        // A broken library packed ahead of the real one on the class path.
        Path classes = tmp.resolve("broken");
        Path resource = classes.resolve("com/vexo/mediaformats/mp4/" + NativeLibrary.RESOURCE);
        Files.createDirectories(resource.getParent());
        Files.write(resource, "not a shared object\n".repeat(200).getBytes(StandardCharsets.US_ASCII));
        Path copies = Files.createDirectory(tmp.resolve("copies"));
        ChildJvm.Result r = ChildJvm.run(classes + ":" + jarOnly(),
            List.of("-D" + NativeLibrary.FOLDER_PROPERTY + "=" + copies), LoadingProbe.class, "fail");
        assertEquals(0, r.exitCode(), r.stderr());
        String line = r.stdout().split("\n")[0];
        assertTrue(line.startsWith("java.lang.UnsatisfiedLinkError: cannot load libvexo_mp4parser_jni extracted to "
                       + copies + "/"),
            line);
        assertTrue(line.contains("ELF"), "the loader's own cause: " + line);
        assertFalse(line.contains("noexec"), "no guess at another cause: " + line);
        assertTrue(line.endsWith("; set -D" + NativeLibrary.LIBRARY_PROPERTY + "=FILE to load a build that fits this system"),
            line);
    }

    private static Path lockOf(Path copy) {
        return copy.resolveSibling(copy.getFileName().toString().replaceFirst("\\.so$", ".lock"));
    }

    private static String jarOnly() {
        return System.getProperty("vexo.testsjar") + ":" + System.getProperty("vexo.jar");
    }

    @Test
    void theExtractionFolderPropertyAndStaleCopiesOfDeadMachines() throws Exception {
        Path folder = Files.createDirectory(tmp.resolve("copies"));
        List<String> options = List.of("-D" + NativeLibrary.FOLDER_PROPERTY + "=" + folder);
        // A machine that dies without its exit clean-up leaves its copy and lock behind.
        ChildJvm.Result crashed =
            ChildJvm.run(jarOnly(), options, LoadingProbe.class, "halt").assertClean("halt");
        Path stale = Path.of(crashed.stdout().trim());
        assertEquals(folder, stale.getParent());
        assertTrue(Files.exists(stale) && Files.exists(lockOf(stale)), "the crashed machine's copy stays");
        // A copy from before lock files existed, and one whose lock is gone, are stale as well.
        Path unlocked = Files.write(folder.resolve(NativeLibrary.NAME + "123.so"), new byte[10]);
        Path lockless = Files.write(folder.resolve(NativeLibrary.NAME + "-456.so"), new byte[10]);
        Path foreign = Files.write(folder.resolve(NativeLibrary.NAME + ".so.txt"), new byte[10]);
        ChildJvm.Result next = ChildJvm.run(jarOnly(), options, LoadingProbe.class, "load", folder.toString())
                                   .assertClean("load");
        String[] lines = next.stdout().split("\n");
        assertEquals(folder, Path.of(lines[0]).getParent());
        assertEquals("true", lines[1]);
        assertEquals("1", lines[2], "only the running machine's copy");
        for (Path gone : List.of(stale, lockOf(stale), unlocked, lockless)) {
            assertFalse(Files.exists(gone), gone.toString());
        }
        assertTrue(Files.exists(foreign), "other names stay");
        // A copy in use stays: this machine's own, when it extracted one.
        if (NativeLibrary.extracted()) {
            Path mine = Path.of(NativeLibrary.origin());
            ChildJvm
                .run(jarOnly(), List.of("-D" + NativeLibrary.FOLDER_PROPERTY + "=" + mine.getParent()),
                    LoadingProbe.class, "load", mine.getParent().toString())
                .assertClean("beside a live copy");
            assertTrue(Files.exists(mine) && Files.exists(lockOf(mine)), "a live copy was removed");
        }
    }

    @Test
    void anExplicitLibraryFileWins() {
        String library = System.getProperty("vexo.nativelib");
        ChildJvm.Result r =
            ChildJvm
                .run(jarOnly(), List.of("-D" + NativeLibrary.LIBRARY_PROPERTY + "=" + library),
                    LoadingProbe.class, "load", tmp.toString())
                .assertClean("explicit");
        assertEquals(library + "\nfalse\n0", r.stdout().trim());
        Path missing = tmp.resolve("nowhere.so");
        ChildJvm.Result bad = ChildJvm.run(jarOnly(),
            List.of("-D" + NativeLibrary.LIBRARY_PROPERTY + "=" + missing), LoadingProbe.class, "fail");
        assertEquals(0, bad.exitCode(), bad.stderr());
        String expected = "java.lang.UnsatisfiedLinkError: " + NativeLibrary.LIBRARY_PROPERTY + " names "
            + missing + ", which is not a file";
        assertEquals(expected + "\n" + expected + "\n" + expected, bad.stdout().trim());
    }

    @Test
    void otherPlatformsAreRefusedClearlyOnEveryCall() {
        ChildJvm.Result r = ChildJvm.run(jarOnly(), List.of("-Dos.arch=aarch64"), LoadingProbe.class, "fail");
        assertEquals(0, r.exitCode(), r.stderr());
        String expected =
            "java.lang.UnsatisfiedLinkError: libvexo_mp4parser_jni is built for linux-x86_64 only, "
            + "and this virtual machine runs on Linux aarch64; set -D" + NativeLibrary.LIBRARY_PROPERTY
            + "=FILE to load a build made for it";
        assertEquals(expected + "\n" + expected + "\n" + expected, r.stdout().trim());
    }

    @Test
    void aReadOnlyExtractionFolderFailsClearlyOnEveryCall() throws Exception {
        Path readOnly = Files.createDirectory(tmp.resolve("read-only"));
        Files.setPosixFilePermissions(tmp, PosixFilePermissions.fromString("rwxr-xr-x"));
        Files.setPosixFilePermissions(readOnly, PosixFilePermissions.fromString("r-xr-xr-x"));
        // As root every folder is writable: the case runs as an unprivileged user.
        List<String> asNobody = "root".equals(System.getProperty("user.name"))
            ? List.of("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
            : List.of();
        ChildJvm.Result r = ChildJvm.run(asNobody, jarOnly(),
            List.of("-D" + NativeLibrary.FOLDER_PROPERTY + "=" + readOnly), LoadingProbe.class, "fail");
        assertEquals(0, r.exitCode(), r.stderr());
        String[] lines = r.stdout().trim().split("\n");
        assertEquals(3, lines.length, r.stdout());
        assertTrue(
            lines[0].startsWith("java.lang.UnsatisfiedLinkError: cannot extract libvexo_mp4parser_jni into "
                + readOnly + ": java.nio.file.AccessDeniedException: "),
            lines[0]);
        assertTrue(lines[0].endsWith("; set -D" + NativeLibrary.FOLDER_PROPERTY
                       + "=DIR to a writable folder that allows execution, or -D"
                       + NativeLibrary.LIBRARY_PROPERTY + "=FILE"),
            lines[0]);
        assertEquals(lines[0], lines[1]);
        assertEquals(lines[0], lines[2]);
        try (var entries = Files.list(readOnly)) {
            assertEquals(0, entries.count());
        }
    }
}
