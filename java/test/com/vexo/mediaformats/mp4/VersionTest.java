package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Test;

class VersionTest {
    private static final String BANNER_TAIL =
        " build v1.0.14 - Vardolin - (built for Ubuntu-16.04-x86_64 on 2017-05-04T20:39:19.000)";

    @Test
    void shortVersionIsBannerAndKernelLineJoinedByOneLineFeed() {
        String text = Parser.version(false);
        String[] lines = text.split("\n", -1);
        assertEquals(2, lines.length, text);
        assertTrue(lines[0].startsWith("Tarnwell Media Server ("), lines[0]);
        assertTrue(lines[0].endsWith(BANNER_TAIL), lines[0]);
        assertFalse(lines[1].isEmpty(), "kernel line");
        assertFalse(text.endsWith("\n"));
    }

    @Test
    void fullVersionListsKeysInByteOrder() {
        String json = Parser.version(true);
        assertTrue(json.startsWith("{") && json.endsWith("}"), json);
        assertInOrder(json,
            List.of("\"banner\":", "\"buildDate\":1493930359", "\"buildNumber\":\"v1.0.14\"", "\"builder\":{",
                "\"codeName\":\"Vardolin\"", "\"openSslVersion\":\"1.0.2k\"",
                "\"usrSctpVersion\":\"d350f4ec3e9bc0ed\""));
        String builder = json.substring(json.indexOf("\"builder\":{"));
        builder = builder.substring(0, builder.indexOf('}') + 1);
        assertInOrder(builder,
            List.of("\"arch\":\"x86_64\"", "\"name\":\"Ubuntu\"", "\"uname\":\"", "\"version\":\"16.04\""));
    }

    @Test
    void fullVersionEscapesSlashesOfTheKernelLineAndKeepsItOutOfTheBanner() {
        String[] lines = Parser.version(false).split("\n");
        String json = Parser.version(true);
        String kernel = lines[1];
        String escaped = kernel.replace("\\", "\\\\").replace("\"", "\\\"").replace("/", "\\/");
        assertTrue(json.contains("\"uname\":\"" + escaped + "\""), json);
        if (kernel.contains("/")) {
            assertFalse(json.contains(kernel), "unescaped kernel line in " + json);
        }
        String banner = lines[0].replace("/", "\\/");
        assertTrue(json.contains("\"banner\":\"" + banner + "\""), json);
        assertFalse(lines[0].contains(kernel));
    }

    private static void assertInOrder(String text, List<String> parts) {
        int from = 0;
        for (String part : parts) {
            int at = text.indexOf(part, from);
            assertTrue(at >= from, part + " missing or out of order in " + text);
            from = at + part.length();
        }
    }
}
