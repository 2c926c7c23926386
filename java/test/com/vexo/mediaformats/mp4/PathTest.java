package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.net.URI;
import java.nio.file.FileSystem;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Paths: names the file system holds as UTF-8, and paths of file systems the library cannot open by name. */
class PathTest {
    @TempDir Path dir;

    private static String digestOf(byte[] input) throws Exception {
        try (Parser parser = new Parser()) {
            parser.feed(input);
            return Digest.of(parser);
        }
    }

    private static String digestOf(Path path) throws Exception {
        try (Parser parser = Parser.open(path)) {
            return Digest.of(parser);
        }
    }

    @Test
    void namesWithAnyUnicodeCharacterOpen() throws Exception {
        byte[] input = Files.readAllBytes(Fixtures.dataDir().resolve("av_90000_48000.mp4"));
        String expected = digestOf(input);
        List<String> names = List.of("\ud83c\udfac clip.mp4", "caf\u00e9 \u20ac.mp4", "\u6620\u753b.mp4",
            "e\u0301\u0308.mp4", "\ud800\udf48\ud83d\ude00.mp4", "plain.mp4");
        for (String name : names) {
            Path file = Synthetic.write(dir, name, input);
            assertEquals(expected, digestOf(file), name);
            // The raw native too: the name reaches the file system as the bytes it holds.
            long h = Parser.MP4ParserInit();
            try {
                assertEquals(0, Parser.FeedFile(h, file.toString()), name);
                assertEquals(2, Parser.GetTrackIds(h).length, name);
            } finally {
                Parser.MP4ParserFree(h);
            }
        }
    }

    @Test
    void pathsOfOtherFileSystemsAreReadThroughTheirChannel() throws Exception {
        byte[] onDisk = Files.readAllBytes(Fixtures.dataDir().resolve("video_nobframes.mp4"));
        byte[] inZip = Files.readAllBytes(Fixtures.dataDir().resolve("audio_only.mp4"));
        // The zip entry's path reads exactly like the file on disk: only its own channel tells them apart.
        Path disk = Synthetic.write(dir, "same.mp4", onDisk);
        Path zip = dir.resolve("inputs.zip");
        try (FileSystem fs =
                 FileSystems.newFileSystem(URI.create("jar:" + zip.toUri()), Map.of("create", "true"))) {
            Path entry = fs.getPath(disk.toString());
            Files.createDirectories(entry.getParent());
            Files.write(entry, inZip);
            assertEquals(disk.toString(), entry.toString());
            String expected = digestOf(inZip);
            assertNotEquals(digestOf(onDisk), expected);
            assertEquals(expected, digestOf(entry), "through the entry's channel");
            assertEquals(java.nio.file.NoSuchFileException.class,
                org.junit.jupiter.api.Assertions
                    .assertThrows(java.io.IOException.class, () -> Parser.open(fs.getPath("/missing.mp4")))
                    .getClass());
        }
    }
}
