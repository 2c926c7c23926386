package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/** The Java API indexes with iso rules unless asked for strict ones; the raw natives start strict. */
class InputRulesTest {
    private static final Path EMPTY_MOOV = Fixtures.dataDir().resolve("iso/empty_moov.mp4");

    @Test
    void theJavaApiDefaultsToIsoRules() throws Exception {
        Map<Integer, List<Fixtures.RefFrame>> want =
            new Fixtures.Fixture("iso/empty_moov", EMPTY_MOOV, 0).frames();
        try (Parser parser = Parser.open(EMPTY_MOOV)) {
            assertEquals(InputRules.ISO, parser.inputRules());
            for (Map.Entry<Integer, List<Fixtures.RefFrame>> track : want.entrySet()) {
                List<InternalFrame> frames = parser.frames(track.getKey());
                assertEquals(track.getValue().size(), frames.size(), "track " + track.getKey());
                for (int i = 0; i < frames.size(); i++) {
                    assertEquals(track.getValue().get(i).offset(), frames.get(i).dataOffset());
                    assertEquals(track.getValue().get(i).dts(), frames.get(i).dts());
                }
            }
            assertEquals(0, parser.incompleteTailSize());
        }
        try (Parser parser = new Parser()) {
            assertEquals(InputRules.ISO, parser.inputRules());
        }
    }

    @Test
    void strictRulesKeepTheirRefusal() throws Exception {
        byte[] bytes = Files.readAllBytes(EMPTY_MOOV);
        try (Parser parser = new Parser(InputRules.STRICT)) {
            Mp4ParserException e = assertThrows(Mp4ParserException.class, () -> parser.feed(bytes));
            assertEquals(ResultCode.INCORRECT_ATOM_STRUCTURE.code(), e.code());
        }
        Mp4ParserException e =
            assertThrows(Mp4ParserException.class, () -> Parser.open(EMPTY_MOOV, InputRules.STRICT));
        assertEquals(ResultCode.INCORRECT_ATOM_STRUCTURE.code(), e.code());
    }

    @Test
    void aCutInputIndexesItsCompleteFragmentsAndReportsTheTail() throws Exception {
        byte[] bytes = Files.readAllBytes(EMPTY_MOOV);
        // Cut in the middle: the fragment whose mdat the cut splits and all after it are left out.
        byte[] cut = Arrays.copyOf(bytes, bytes.length / 2);
        try (Parser parser = new Parser()) {
            parser.feed(cut);
            long indexedEnd = cut.length - parser.incompleteTailSize();
            assertEquals(parser.info().payload().offset() + parser.info().payload().size(), indexedEnd);
            for (int id : parser.trackIds()) {
                for (InternalFrame f : parser.frames(id)) {
                    assertTrue(f.dataOffset() + f.size() <= indexedEnd, "frame inside the indexed part");
                }
            }
            assertTrue(parser.frames(1).size() > 0);
        }
    }

    @Test
    void rawNativesStartStrictAndRefuseUnknownRules() throws Exception {
        byte[] bytes = Files.readAllBytes(EMPTY_MOOV);
        long handle = Parser.MP4ParserInit();
        try {
            assertEquals(ResultCode.INCORRECT_ATOM_STRUCTURE.code(),
                Parser.FeedCompleteData(handle, bytes, 0, bytes.length));
            assertEquals(ResultCode.INVALID_PARAMETERS.code(), Parser.SetInputRules(handle, 7));
            assertEquals(0, Parser.SetInputRules(handle, InputRules.ISO.code()));
            assertEquals(0, Parser.FeedCompleteData(handle, bytes, 0, bytes.length));
            assertEquals(0, Parser.GetIncompleteTailSize(handle));
        } finally {
            Parser.MP4ParserFree(handle);
        }
    }
}
