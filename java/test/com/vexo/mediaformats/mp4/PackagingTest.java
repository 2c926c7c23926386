package com.vexo.mediaformats.mp4;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.InputStream;
import java.lang.module.ModuleDescriptor;
import java.lang.module.ModuleFinder;
import java.lang.module.ModuleReference;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Properties;
import java.util.Set;
import java.util.jar.Attributes;
import java.util.jar.JarFile;
import java.util.zip.ZipEntry;
import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;
import javax.xml.parsers.DocumentBuilderFactory;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.w3c.dom.Document;

/** What the build ships: the jar's manifest, pom and stripped library, the sources and javadoc jars. */
class PackagingTest {
    private static final String VERSION = System.getProperty("vexo.version");
    private static final String MODULE = "com.vexo.mediaformats.mp4";
    private static final String MAVEN_META = "META-INF/maven/com.vexo.mediaformats/mp4parser/";

    private static Path jar(String property) { return Path.of(System.getProperty(property)); }

    @Test
    void theManifestNamesTheVersionAndTheModule() throws Exception {
        assertNotNull(VERSION, "vexo.version is set by the build");
        try (JarFile jar = new JarFile(jar("vexo.jar").toFile())) {
            Attributes main = jar.getManifest().getMainAttributes();
            assertEquals(VERSION, main.getValue("Implementation-Version"));
            assertEquals(MODULE, main.getValue("Automatic-Module-Name"));
            assertEquals("com.vexo.mediaformats:mp4parser", main.getValue("Implementation-Title"));
        }
        // What a program sees that loads the classes from the jar alone.
        try (URLClassLoader loader = new URLClassLoader(
                 new URL[] {jar("vexo.jar").toUri().toURL()}, ClassLoader.getPlatformClassLoader())) {
            Class<?> track = Class.forName(MODULE + ".Track", false, loader);
            assertEquals(loader, track.getClassLoader());
            assertEquals(VERSION, track.getPackage().getImplementationVersion());
        }
    }

    @Test
    void theJarIsAnAutomaticModuleOfBothPackages() {
        Set<ModuleReference> modules = ModuleFinder.of(jar("vexo.jar")).findAll();
        assertEquals(1, modules.size());
        ModuleDescriptor module = modules.iterator().next().descriptor();
        assertEquals(MODULE, module.name());
        assertTrue(module.isAutomatic());
        assertEquals(Set.of(MODULE, MODULE + ".info"), module.packages());
    }

    @Test
    void aProgramUsesTheJarFromTheModulePath() {
        Path file = Fixtures.dataDir().resolve("av_90000_48000.mp4");
        ChildJvm.Result r = ChildJvm.run(System.getProperty("vexo.testsjar"),
            List.of("--module-path", jar("vexo.jar").toString(), "--add-modules", MODULE),
            com.vexo.mediaformats.modulepath.ModulePathProbe.class, file.toString());
        r.assertClean("module path");
        assertEquals(
            "module " + MODULE + " automatic true\ntrack 1 frames 50\ntrack 2 frames 95\n", r.stdout());
    }

    @Test
    void theOverviewExampleCompilesAgainstTheJarAloneAndRuns(@TempDir Path dir) throws Exception {
        String overview;
        try (JarFile sources = new JarFile(jar("vexo.sourcesjar").toFile())) {
            overview = new String(sources.getInputStream(entry(sources, "overview.html")).readAllBytes(),
                StandardCharsets.UTF_8);
        }
        String code = overview.substring(overview.indexOf("<pre>{@code") + 11, overview.indexOf("}</pre>"));
        StringBuilder imports = new StringBuilder();
        StringBuilder body = new StringBuilder();
        for (String line : code.split("\n")) {
            (line.startsWith("import ") ? imports : body).append(line).append('\n');
        }
        Path source = dir.resolve("Example.java");
        Files.writeString(source,
            imports + "public class Example {\n    public static void main(String[] args) "
                + "throws Exception {\n"
                + body.toString().replace("Path.of(\"movie.mp4\")", "Path.of(args[0])") + "    }\n}\n");
        JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
        assertEquals(0,
            javac.run(null, null, null, "-Xlint:all", "-Werror", "-cp", jar("vexo.jar").toString(), "-d",
                dir.toString(), source.toString()),
            "the example compiles with only the jar");

        Path movie = Files.copy(Fixtures.dataDir().resolve("av_90000_48000.mp4"), dir.resolve("movie.mp4"));
        ChildJvm.Result r = ChildJvm.run(List.of(), dir + java.io.File.pathSeparator + jar("vexo.jar"),
            List.of(), "Example", movie.toString());
        r.assertClean("overview example");
        List<String> lines = r.stdout().lines().toList();
        assertEquals("track 1: video, 50 frames, 2.021 s at 90000 Hz", lines.get(0));
        assertEquals("track 2: audio, 95 frames, 2.021 s at 48000 Hz", lines.get(1));
        assertEquals("key pts 1.221 s, 3226 bytes", lines.get(2), "the key frame before 1.5 s");
        assertTrue(lines.contains("media timescale 90000"), r.stdout());
        assertTrue(lines.contains("fragment 5 starts at 145920"), r.stdout());
        try (Parser parser = Parser.open(movie)) {
            assertEquals(900000, parser.frames(1).get(0).dts(), "rewritten 10 s later in place");
        }
    }

    @Test
    void theJarCarriesItsPomAndCoordinates() throws Exception {
        try (JarFile jar = new JarFile(jar("vexo.jar").toFile())) {
            Document pom = DocumentBuilderFactory.newInstance().newDocumentBuilder().parse(
                jar.getInputStream(entry(jar, MAVEN_META + "pom.xml")));
            assertEquals("com.vexo.mediaformats", text(pom, "groupId"));
            assertEquals("mp4parser", text(pom, "artifactId"));
            assertEquals(VERSION, text(pom, "version"));
            assertEquals("jar", text(pom, "packaging"));
            Properties properties = new Properties();
            try (InputStream in = jar.getInputStream(entry(jar, MAVEN_META + "pom.properties"))) {
                properties.load(in);
            }
            assertEquals("com.vexo.mediaformats", properties.getProperty("groupId"));
            assertEquals("mp4parser", properties.getProperty("artifactId"));
            assertEquals(VERSION, properties.getProperty("version"));
        }
    }

    @Test
    void theShippedLibrariesKeepOnlyTheirDynamicSymbols() throws Exception {
        // Each platform folder the build packs, with the ELF machine its copy must be built for.
        List<String> packed = List.of(System.getProperty("vexo.platforms").split(","));
        Map<String, Integer> machines = Map.of("linux-x86_64", 62, "linux-aarch64", 183);
        try (JarFile jar = new JarFile(jar("vexo.jar").toFile())) {
            for (String platform : packed) {
                String name = MODULE.replace('.', '/') + "/native/" + platform + "/"
                    + System.mapLibraryName(NativeLibrary.NAME);
                byte[] library = jar.getInputStream(entry(jar, name)).readAllBytes();
                assertEquals(machines.get(platform),
                    (int) ByteBuffer.wrap(library).order(ByteOrder.LITTLE_ENDIAN).getShort(18), name);
                assertOnlyDynamicSymbols(library);
            }
        }
    }

    private static void assertOnlyDynamicSymbols(byte[] library) {
        Set<String> sections = elfSections(library);
        assertTrue(sections.contains(".dynsym") && sections.contains(".dynstr"), sections.toString());
        assertFalse(sections.contains(".symtab"), "a symbol table beyond the dynamic one: " + sections);
        assertFalse(sections.stream().anyMatch(s -> s.startsWith(".debug")), sections.toString());
        String strings = new String(library, StandardCharsets.ISO_8859_1);
        for (String name : List.of("Java_com_vexo_mediaformats_mp4_Parser_MP4ParserInit",
                 "Java_com_vexo_mediaformats_mp4_Utils_getErrorDescription", "JNI_OnLoad")) {
            assertTrue(strings.contains(name + "\0"), name + " is still exported");
        }
    }

    @Test
    void sourcesAndJavadocJarsHoldTheirParts() throws Exception {
        try (JarFile sources = new JarFile(jar("vexo.sourcesjar").toFile())) {
            for (String name : List.of("com/vexo/mediaformats/mp4/Parser.java",
                     "com/vexo/mediaformats/mp4/info/FragmentRewriter.java", "overview.html",
                     MAVEN_META + "pom.xml")) {
                entry(sources, name);
            }
            assertEquals(
                VERSION, sources.getManifest().getMainAttributes().getValue("Implementation-Version"));
        }
        try (JarFile javadoc = new JarFile(jar("vexo.javadocjar").toFile())) {
            for (String name : List.of("index.html", "com/vexo/mediaformats/mp4/Parser.html",
                     "com/vexo/mediaformats/mp4/package-summary.html",
                     "com/vexo/mediaformats/mp4/info/package-summary.html",
                     "com/vexo/mediaformats/mp4/doc-files/raw-binding.html",
                     "com/vexo/mediaformats/mp4/ResultCode.html")) {
                entry(javadoc, name);
            }
            String overview = new String(
                javadoc.getInputStream(entry(javadoc, "index.html")).readAllBytes(), StandardCharsets.UTF_8);
            assertTrue(overview.contains("keyFrameAtOrBefore") && overview.contains("FragmentRewriter"),
                "the overview shows the worked example");
        }
    }

    @Test
    void theMavenLayoutHoldsTheSameFiles() throws Exception {
        Path dir = jar("vexo.mavenrepo").resolve("com/vexo/mediaformats/mp4parser/" + VERSION);
        String base = "mp4parser-" + VERSION;
        assertArrayEquals(
            Files.readAllBytes(jar("vexo.jar")), Files.readAllBytes(dir.resolve(base + ".jar")));
        assertArrayEquals(Files.readAllBytes(jar("vexo.sourcesjar")),
            Files.readAllBytes(dir.resolve(base + "-sources.jar")));
        assertArrayEquals(Files.readAllBytes(jar("vexo.javadocjar")),
            Files.readAllBytes(dir.resolve(base + "-javadoc.jar")));
        try (JarFile jar = new JarFile(jar("vexo.jar").toFile())) {
            assertArrayEquals(jar.getInputStream(entry(jar, MAVEN_META + "pom.xml")).readAllBytes(),
                Files.readAllBytes(dir.resolve(base + ".pom")));
        }
    }

    private static ZipEntry entry(JarFile jar, String name) {
        ZipEntry entry = jar.getEntry(name);
        assertNotNull(entry, name + " in " + jar.getName());
        return entry;
    }

    private static String text(Document pom, String tag) {
        // The project's own element, not one of a parent or dependency.
        var nodes = pom.getDocumentElement().getChildNodes();
        for (int i = 0; i < nodes.getLength(); i++) {
            if (tag.equals(nodes.item(i).getNodeName())) {
                return nodes.item(i).getTextContent().trim();
            }
        }
        return null;
    }

    // The section names of a 64-bit little-endian ELF file.
    private static Set<String> elfSections(byte[] elf) {
        ByteBuffer b = ByteBuffer.wrap(elf).order(ByteOrder.LITTLE_ENDIAN);
        assertEquals(0x464c457f, b.getInt(0), "ELF magic");
        assertEquals(2, elf[4], "64-bit");
        long shoff = b.getLong(0x28);
        int shentsize = Short.toUnsignedInt(b.getShort(0x3a));
        int shnum = Short.toUnsignedInt(b.getShort(0x3c));
        int shstrndx = Short.toUnsignedInt(b.getShort(0x3e));
        long names = b.getLong((int) (shoff + (long) shstrndx * shentsize + 0x18));
        Set<String> sections = new HashSet<>();
        for (int i = 0; i < shnum; i++) {
            int name = b.getInt((int) (shoff + (long) i * shentsize));
            int start = (int) (names + name);
            int end = start;
            while (elf[end] != 0) {
                end++;
            }
            sections.add(new String(elf, start, end - start, StandardCharsets.ISO_8859_1));
        }
        return sections;
    }
}
