package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.List;
import org.junit.jupiter.api.Test;

class UtilsTest {
    private static final String UNKNOWN_CODE = "### UNKNOWN ERROR CODE ###";

    private record Case(long code, String text) {}

    @Test
    void describesEveryModuleAndClampsLocalCodes() {
        List<Case> cases = List.of(new Case(0, UNKNOWN_CODE), new Case(0x80050000L, "OK"),
            new Case(0x80050001L, "JNI error encountered on java side"),
            new Case(0x80050002L, "JNI invalid function parameters"), new Case(0x80050003L, "unknown"),
            new Case(0x80050007L, "unknown"), new Case(0x80020005L, "Need more data"),
            new Case(0x80020002L, "Opening the data source failed"),
            new Case(0x80020012L, "Invalid function parameters"),
            new Case(0x80020013L, "Specified range not available"), new Case(0x80020014L, "unknown"),
            new Case(0x80020063L, "unknown"), new Case(0x80010002L, "Opening file failed"),
            new Case(0x80010005L, "Data source does not support put method"),
            new Case(0x80010009L, "unknown"), new Case(0x8001FFFFL, "unknown"),
            new Case(0x80000002L, "No such file or directory"), new Case(0xC0050001L, UNKNOWN_CODE),
            new Case(0x80030001L, UNKNOWN_CODE), new Case(0x80040001L, UNKNOWN_CODE),
            new Case(0xBFFF0001L, UNKNOWN_CODE));
        for (Case c : cases) {
            assertEquals(
                c.text(), Utils.getErrorDescription((int) c.code()), String.format("0x%08x", c.code()));
        }
    }

    @Test
    void errnoModuleDoesNotClamp() {
        assertEquals("Unknown error 65535", Utils.getErrorDescription(0x8000FFFF));
    }

    @Test
    void genericJavaCodeIsSignExtendedAndStable() {
        for (int i = 0; i < 3; i++) {
            assertEquals(-2147155967L, Utils.getGenericJavaErrorCode());
        }
        assertEquals("JNI error encountered on java side",
            Utils.getErrorDescription((int) Utils.getGenericJavaErrorCode()));
    }

    @Test
    void exceptionCarriesCodeAndText() {
        Mp4ParserException e = new Mp4ParserException("FeedFile", 0x80020005);
        assertEquals(0x80020005, e.code());
        assertEquals("Need more data", e.description());
        assertEquals("FeedFile failed: 0x80020005 Need more data", e.getMessage());
        assertEquals(Mp4ParserException.Reason.TRUNCATED, e.reason());
    }
}
