package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vexo.mediaformats.mp4.Mp4ParserException.Reason;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Failures a program can tell apart: the reason of each refusal, the code constants, missing files. */
class ErrorTest {
    private static final List<FeedMode> MODES =
        List.of(FeedMode.FILE, FeedMode.ARRAY, FeedMode.STREAM_ODD_CHUNKS);

    @TempDir Path dir;

    /** A refused input; anyRules: refused under every rule set, not only the strict one. */
    private record Case(
        String name, byte[] input, Reason reason, int code, String detailStart, boolean anyRules) {}

    /** A top-level box of a file: where it starts and ends. */
    private record Box(String type, int start, int end) {}

    private static List<Box> boxes(byte[] file) {
        List<Box> boxes = new ArrayList<>();
        ByteBuffer b = ByteBuffer.wrap(file);
        for (int at = 0; at < file.length;) {
            int size = b.getInt(at);
            boxes.add(new Box(
                new String(file, at + 4, 4, java.nio.charset.StandardCharsets.US_ASCII), at, at + size));
            at += size;
        }
        return boxes;
    }

    private static byte[] fixture(String name) throws IOException {
        return Files.readAllBytes(Fixtures.dataDir().resolve(name));
    }

    private static byte[] cut(byte[] input, int length) { return java.util.Arrays.copyOf(input, length); }

    @Test
    void everyRefusalNamesItsReasonInEveryFeedMode() throws Exception {
        // Strict rules refuse every case; iso rules index the complete fragments of a cut input (and may
        // read what strict rules refuse), but refuse the others with the same reason.
        for (InputRules rules : InputRules.values()) {
            try (Parser parser = new Parser(rules)) {
                for (Case c : refusals()) {
                    if (rules == InputRules.STRICT || c.anyRules()) {
                        check(parser, c, rules);
                    }
                }
            }
        }
    }

    /** What the mp4index CLI prints after a code's text for each reason. */
    private static final java.util.Map<Reason, String> CLI_TEXTS =
        java.util.Map.of(Reason.EMPTY_INPUT, "empty file", Reason.NOT_MP4, "not an MP4 file",
            Reason.PROGRESSIVE, "progressive MP4 under strict rules", Reason.TRUNCATED, "cut short",
            Reason.NO_MOVIE_HEADER, "no movie header");

    // The CLI and the exception share one diagnosis: the CLI's line ends with the exception's detail.
    @Test
    void theCliSaysWhatTheExceptionSays() throws Exception {
        Path cli = Path.of(System.getProperty("vexo.mp4index"));
        for (InputRules rules : InputRules.values()) {
            for (Case c : refusals()) {
                if (rules != InputRules.STRICT && !c.anyRules()) {
                    continue;
                }
                Path file = Synthetic.write(dir, "input.mp4", c.input());
                Mp4ParserException e;
                try (Parser parser = new Parser(rules)) {
                    e = assertThrows(Mp4ParserException.class, () -> parser.feed(file));
                }
                Process process = new ProcessBuilder(cli.toString(), "--rules",
                    rules.name().toLowerCase(java.util.Locale.ROOT), file.toString())
                                      .redirectOutput(ProcessBuilder.Redirect.DISCARD)
                                      .start();
                String err = new String(
                    process.getErrorStream().readAllBytes(), java.nio.charset.StandardCharsets.UTF_8);
                assertEquals(1, process.waitFor(), c.name() + " under " + rules + ": " + err);
                assertEquals("mp4index: " + file + ": " + ResultCode.format(e.code()) + ": "
                        + CLI_TEXTS.get(e.reason()) + ": " + e.detail() + "\n",
                    err, c.name() + " under " + rules);
            }
        }
    }

    private List<Case> refusals() throws IOException {
        byte[] fragmented = fixture("av_many_fragments.mp4");
        List<Box> top = boxes(fragmented);
        Box moov = top.stream().filter(b -> b.type().equals("moov")).findFirst().orElseThrow();
        Box mdat = top.stream().filter(b -> b.type().equals("mdat")).skip(2).findFirst().orElseThrow();
        ByteArrayOutputStream withoutMoov = new ByteArrayOutputStream();
        withoutMoov.write(fragmented, 0, moov.start());
        withoutMoov.write(fragmented, moov.end(), fragmented.length - moov.end());
        byte[] random = new byte[4096];
        new Random(14).nextBytes(random);
        int inMdat = (mdat.start() + mdat.end()) / 2;
        int inMoov = moov.start() + 100;
        int needMoreData = ResultCode.NEED_MORE_DATA.code();
        return List.of(new Case("empty", new byte[0], Reason.EMPTY_INPUT, needMoreData,
                           "the input holds no bytes", true),
            new Case("MP3", Files.readAllBytes(Fixtures.dataDir().resolve("java/tone.mp3")), Reason.NOT_MP4,
                needMoreData,
                "the input (1483 bytes) starts with 49 44 33 03 00 00 00 00, which is no MP4 box", true),
            new Case("random bytes", random, Reason.NOT_MP4, 0, "the input (4096 bytes) starts with ", true),
            new Case("progressive", fixture("refused_progressive.mp4"), Reason.PROGRESSIVE, needMoreData,
                "the moov box at offset 32 declares no mvex", false),
            new Case("cut inside an mdat", cut(fragmented, inMdat), Reason.TRUNCATED, needMoreData,
                "the input ends at byte " + inMdat + ", inside the 'mdat' box at offset " + mdat.start()
                    + ", which declares " + (mdat.end() - mdat.start()) + " bytes (" + (mdat.end() - inMdat)
                    + " missing)",
                false),
            new Case("cut inside the moov", cut(fragmented, inMoov), Reason.TRUNCATED, needMoreData,
                "the input ends at byte " + inMoov + ", inside the 'moov' box at offset " + moov.start(),
                true),
            new Case("cut inside a box header", cut(fragmented, mdat.start() + 5), Reason.TRUNCATED,
                needMoreData,
                "the input ends at byte " + (mdat.start() + 5) + ", inside the header of the box at offset "
                    + mdat.start(),
                false),
            new Case("cut inside the first box header", cut(fragmented, 6), Reason.TRUNCATED, needMoreData,
                "the input ends at byte 6, inside the header of the box at offset 0", true),
            new Case("three bytes", cut(fragmented, 3), Reason.NOT_MP4, needMoreData,
                "the input (3 bytes) starts with 00 00 00, which is no MP4 box", true),
            new Case("fragments without moov", withoutMoov.toByteArray(), Reason.NO_MOVIE_HEADER,
                needMoreData, "fragments (moof) but no moov box", true));
    }

    private void check(Parser parser, Case c, InputRules rules) throws Exception {
        Path file = Synthetic.write(dir, "input.mp4", c.input());
        for (FeedMode mode : MODES) {
            String label = c.name() + " via " + mode + " under " + rules;
            Mp4ParserException e =
                assertThrows(Mp4ParserException.class, () -> mode.feed(parser, file, c.input()), label);
            assertEquals(c.reason(), e.reason(), label + ": " + e.getMessage());
            if (c.code() != 0) {
                assertEquals(c.code(), e.code(), label);
            }
            assertTrue(e.detail().startsWith(c.detailStart()), label + ": " + e.detail());
            assertTrue(e.getMessage().endsWith(": " + e.detail()), label + ": " + e.getMessage());
            assertTrue(e.getMessage().contains(ResultCode.format(e.code())), e.getMessage());
        }
    }

    @Test
    void codesTheInputCannotExplainKeepTheReasonOfTheCode() throws Exception {
        // An mvhd whose size cannot even hold its header: the code is specific, the input walk adds nothing.
        byte[] input = fixture("audio_only.mp4");
        ByteBuffer.wrap(input).putInt(indexOf(input, "mvhd"), 4);
        try (Parser parser = new Parser()) {
            Mp4ParserException e = assertThrows(Mp4ParserException.class, () -> parser.feed(input));
            assertEquals(ResultCode.INCORRECT_ATOM_SIZE.code(), e.code(), e.getMessage());
            assertEquals(Reason.MALFORMED, e.reason());
            assertEquals("", e.detail());
            assertEquals("FeedCompleteData failed: 0x80020006 Incorrect atom size", e.getMessage());
        }
    }

    private static int indexOf(byte[] input, String type) {
        byte[] t = type.getBytes(java.nio.charset.StandardCharsets.US_ASCII);
    outer:
        for (int i = 0; i + 4 <= input.length; i++) {
            for (int j = 0; j < 4; j++) {
                if (input[i + j] != t[j]) {
                    continue outer;
                }
            }
            return i - 4;
        }
        throw new AssertionError(type);
    }

    @Test
    void constantsMatchTheLibraryForEveryCodeOfEveryModule() {
        for (ResultCode.Module module : ResultCode.Module.values()) {
            int next = 0;
            for (ResultCode c : ResultCode.values()) {
                if (c.module() != module) {
                    continue;
                }
                assertEquals(next++, c.localCode(), c.name());
                assertEquals(Utils.getErrorDescription(c.code()), c.text(), c.name());
                assertEquals(c, ResultCode.of(c.code()).orElseThrow());
                assertEquals(String.format("0x%08x %s", c.code(), c.text()), ResultCode.format(c.code()));
            }
            int beyond = 0x80000000 | (module.id() << 16) | next;
            if (module != ResultCode.Module.ERRNO) {
                // A code the library gained without a constant here would not read "unknown".
                assertEquals("unknown", Utils.getErrorDescription(beyond), module + " code " + next);
            }
            assertEquals(module, ResultCode.Module.of(beyond).orElseThrow());
        }
        assertEquals("0x80000002 " + Utils.getErrorDescription(0x80000002), ResultCode.format(0x80000002));
        assertTrue(ResultCode.format(0x80000002).contains("No such file"));
        assertEquals("0x00000000 ### UNKNOWN ERROR CODE ###", ResultCode.format(0));
        assertTrue(ResultCode.of(0).isEmpty());
        assertTrue(ResultCode.Module.of(0x80030001).isEmpty());
    }

    @Test
    void missingAndUnreadableFilesThrowTheStandardExceptions() throws Exception {
        Path missing = dir.resolve("missing.mp4");
        NoSuchFileException e = assertThrows(NoSuchFileException.class, () -> Parser.open(missing));
        assertEquals(missing.toString(), e.getFile());
        FileSystemException d = assertThrows(FileSystemException.class, () -> Parser.open(dir));
        assertEquals(dir.toString(), d.getFile());
        // As root every file is readable: the unreadable case runs as an unprivileged user.
        Path locked =
            Synthetic.write(Files.createDirectory(dir.resolve("open")), "locked.mp4", Synthetic.twoTracks());
        Files.setPosixFilePermissions(locked.getParent(), PosixFilePermissions.fromString("rwxr-xr-x"));
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwxr-xr-x"));
        Files.setPosixFilePermissions(locked, PosixFilePermissions.fromString("---------"));
        List<String> asNobody = "root".equals(System.getProperty("user.name"))
            ? List.of("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
            : List.of();
        ChildJvm.Result r =
            ChildJvm.run(asNobody, ChildJvm.testClassPath(), List.of(), OpenProbe.class, locked.toString())
                .assertClean("open probe");
        assertEquals("java.nio.file.AccessDeniedException " + locked, r.stdout().trim());
    }
}
