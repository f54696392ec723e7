package net.tolvanes;

import java.io.File;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;

// Runs the installer steps of the OptiFine jar on the class path for one new
// version id. OptiFine is reached only by reflection, so this compiles
// without it and a step a build lacks is skipped.
public final class OptifineInstaller {
    private OptifineInstaller() {}

    public static void main(String[] args) throws Throwable {
        File dirMc = new File(args[0]);
        String mcVerOf = args[1];
        File dirMcLib = new File(dirMc, "libraries");
        File dirMcVers = new File(dirMc, "versions");

        Class<?> installer = Class.forName("optifine.Installer");
        Class<?> utils = Class.forName("optifine.Utils");
        String ofVer = (String) invoke(required(installer, "getOptiFineVersion"));
        String[] ofVers = (String[]) invoke(required(utils, "tokenize", String.class, String.class), ofVer, "_");
        String mcVer = ofVers[1];
        String ofEd = (String) invoke(required(installer, "getOptiFineEdition", String[].class), (Object) ofVers);

        step(installer, "copyMinecraftVersion", new Class<?>[] {String.class, String.class, File.class},
             mcVer, mcVerOf, dirMcVers);
        step(installer, "installOptiFineLibrary", new Class<?>[] {String.class, String.class, File.class, boolean.class},
             mcVer, ofEd, dirMcLib, false);
        step(installer, "installLaunchwrapperLibrary", new Class<?>[] {String.class, String.class, File.class},
             mcVer, ofEd, dirMcLib);
        step(installer, "updateJson",
             new Class<?>[] {File.class, String.class, File.class, String.class, String.class},
             dirMcVers, mcVerOf, dirMcLib, mcVer, ofEd);
        step(installer, "updateLauncherJson", new Class<?>[] {File.class, String.class}, dirMc, mcVerOf);
        step(installer, "updateLauncherStateJson", new Class<?>[] {File.class, String.class}, dirMc, mcVerOf);
    }

    private static Method find(Class<?> owner, String name, Class<?>... types) {
        for (Method m : owner.getDeclaredMethods()) {
            if (m.getName().equals(name) && java.util.Arrays.equals(m.getParameterTypes(), types)) {
                m.setAccessible(true);
                return m;
            }
        }
        return null;
    }

    private static Method required(Class<?> owner, String name, Class<?>... types) throws NoSuchMethodException {
        Method m = find(owner, name, types);
        if (m == null) throw new NoSuchMethodException(owner.getName() + "." + name);
        return m;
    }

    private static void step(Class<?> owner, String name, Class<?>[] types, Object... args) throws Throwable {
        Method m = find(owner, name, types);
        if (m != null) invoke(m, args);
    }

    private static Object invoke(Method m, Object... args) throws Throwable {
        try {
            return m.invoke(null, args);
        } catch (InvocationTargetException e) {
            throw e.getCause();
        }
    }
}
