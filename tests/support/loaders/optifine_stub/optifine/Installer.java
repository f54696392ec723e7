package optifine;

import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.StandardCopyOption;

// Stands in for the installer classes of an OptiFine jar: the steps write
// the new version JSON and one library. A "stub-fail" resource in the jar
// makes updateJson throw.
public final class Installer {
    private Installer() {}

    public static String getOptiFineVersion() {
        return "OptiFine_1.20.1_HD_U_I6";
    }

    public static String getOptiFineEdition(String[] ofVers) {
        StringBuilder b = new StringBuilder();
        for (int i = 2; i < ofVers.length; i++) {
            if (b.length() > 0) b.append('_');
            b.append(ofVers[i]);
        }
        return b.toString();
    }

    public static void copyMinecraftVersion(String mcVer, String mcVerOf, File dirMcVers) throws IOException {
        File from = new File(new File(dirMcVers, mcVer), mcVer + ".jar");
        File dir = new File(dirMcVers, mcVerOf);
        dir.mkdirs();
        if (from.isFile()) {
            Files.copy(from.toPath(), new File(dir, mcVerOf + ".jar").toPath(), StandardCopyOption.REPLACE_EXISTING);
        }
    }

    public static void installOptiFineLibrary(String mcVer, String ofEd, File dirMcLib, boolean selectTarget)
            throws IOException {
        File dir = new File(dirMcLib, "optifine/OptiFine/" + mcVer + "_" + ofEd);
        dir.mkdirs();
        write(new File(dir, "OptiFine-" + mcVer + "_" + ofEd + ".jar"), "optifine library");
    }

    // Private, as in some builds: the helper must still find it.
    private static void installLaunchwrapperLibrary(String mcVer, String ofEd, File dirMcLib) {}

    public static void updateJson(File dirMcVers, String mcVerOf, File dirMcLib, String mcVer, String ofEd)
            throws IOException {
        InputStream fail = Installer.class.getResourceAsStream("/stub-fail");
        if (fail != null) throw new IOException("stub asked to fail");
        String json = "{\"id\":\"" + mcVerOf + "\",\"inheritsFrom\":\"" + mcVer + "\",\"type\":\"release\","
                + "\"mainClass\":\"FakeGame\",\"libraries\":[{\"name\":\"optifine:OptiFine:" + mcVer + "_" + ofEd
                + "\"}]}";
        File dir = new File(dirMcVers, mcVerOf);
        dir.mkdirs();
        write(new File(dir, mcVerOf + ".json"), json);
        System.out.println("Injecting profile");
        System.err.println("stub: wrote " + mcVerOf);
    }

    public static void updateLauncherJson(File dirMc, String mcVerOf) {}

    public static void updateLauncherStateJson(File dirMc, String mcVerOf) {}

    private static void write(File file, String text) throws IOException {
        OutputStream out = new FileOutputStream(file);
        try {
            out.write(text.getBytes(StandardCharsets.UTF_8));
        } finally {
            out.close();
        }
    }
}
