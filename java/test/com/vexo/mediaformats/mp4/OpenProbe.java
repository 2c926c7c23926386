package com.vexo.mediaformats.mp4;

/** Child JVM: opens a file with the Java API and prints the exception class and the file it names. */
public final class OpenProbe {
    private OpenProbe() {}

    public static void main(String[] args) throws Exception {
        try (Parser parser = Parser.open(java.nio.file.Path.of(args[0]))) {
            System.out.println("opened " + parser.trackIds().length);
        } catch (java.nio.file.FileSystemException e) {
            System.out.println(e.getClass().getName() + " " + e.getFile());
        }
    }
}
