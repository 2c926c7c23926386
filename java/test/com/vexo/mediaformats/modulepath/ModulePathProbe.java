package com.vexo.mediaformats.modulepath;

import com.vexo.mediaformats.mp4.Parser;
import com.vexo.mediaformats.mp4.Track;
import java.nio.file.Path;

/**
 * A program of its own package on the class path that uses the jar from the module path: prints the module
 * the library's classes belong to, then the tracks of a file.
 */
public final class ModulePathProbe {
    private ModulePathProbe() {}

    public static void main(String[] args) throws Exception {
        Module module = Parser.class.getModule();
        System.out.println(
            "module " + module.getName() + " automatic " + module.getDescriptor().isAutomatic());
        try (Parser parser = Parser.open(Path.of(args[0]))) {
            for (Track track : parser.tracks()) {
                System.out.println("track " + track.id() + " frames " + track.frames().size());
            }
        }
    }
}
