package com.vexo.mediaformats.mp4;

/** Child JVM: prints the kept-memory cap the library loaded with, twice, or why the load was refused. */
public final class KeptMemoryProbe {
    private KeptMemoryProbe() {}

    public static void main(String[] args) {
        for (int i = 0; i < 2; i++) {
            try {
                System.out.println("cap " + Utils.keptMemory());
            } catch (UnsatisfiedLinkError e) {
                System.out.println("refused: " + e.getMessage());
            }
        }
    }
}
