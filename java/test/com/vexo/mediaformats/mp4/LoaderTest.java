package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.InputStream;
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
        assertTrue(Files.isDirectory(tmp));
    }
}
