package com.vexo.mediaformats.mp4;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.stream.Stream;

/**
 * Child JVM for the loading cases. Modes:
 *
 * <ul>
 *   <li>{@code load}: loads the library, prints where from, whether extracted and the extracted copies in
 *       the extraction folder (argument);
 *   <li>{@code halt}: loads, prints where from, and stops the virtual machine the way a crash does, with
 *       no clean-up at exit;
 *   <li>{@code fail}: uses the API three times where loading must fail and prints each error's class and
 *       message.
 * </ul>
 */
public final class LoadingProbe {
    private LoadingProbe() {}

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "load" -> {
                Parser.version(false);
                System.out.println(NativeLibrary.origin());
                System.out.println(NativeLibrary.extracted());
                System.out.println(copies(Path.of(args[1])));
            }
            case "halt" -> {
                Parser.version(false);
                System.out.println(NativeLibrary.origin());
                System.out.flush();
                Runtime.getRuntime().halt(0);
            }
            case "fail" -> {
                for (int i = 0; i < 3; i++) {
                    try (Parser parser = new Parser()) {
                        System.out.println("loaded " + parser);
                    } catch (Throwable t) {
                        System.out.println(t.getClass().getName() + ": " + t.getMessage());
                    }
                }
            }
            default -> throw new IllegalArgumentException(args[0]);
        }
    }

    /** The extracted library copies in a folder (lock files aside). */
    static long copies(Path dir) throws IOException {
        try (Stream<Path> entries = Files.list(dir)) {
            return entries
                .filter(p -> p.getFileName().toString().startsWith(NativeLibrary.NAME)
                    && p.getFileName().toString().endsWith(".so"))
                .count();
        }
    }
}
