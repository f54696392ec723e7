package net.minecraft.launchwrapper;

import java.util.ArrayList;
import java.util.List;

// Stands in for the launch wrapper of old Forge versions. It loads every
// "--tweakClass" it is given (so the Forge jar must be on the class path and
// the version's arguments must name it), says who plays as the old game did,
// then runs the fake game's script with the other arguments.
public final class Launch {
    public static void main(String[] args) throws Exception {
        List<String> rest = new ArrayList<>();
        List<String> tweakers = new ArrayList<>();
        String user = null;
        for (int i = 0; i < args.length; ++i) {
            if (args[i].equals("--tweakClass") && i + 1 < args.length) {
                tweakers.add(args[++i]);
                continue;
            }
            if (args[i].equals("--username") && i + 1 < args.length) user = args[i + 1];
            rest.add(args[i]);
        }
        if (tweakers.isEmpty()) {
            System.err.println("Launch: no --tweakClass given");
            System.exit(3);
        }
        for (String tweaker : tweakers) {
            Class.forName(tweaker);
            System.out.println("Launch tweaker: " + tweaker);
        }
        System.out.println("Setting user: " + user);
        System.out.flush();
        Class.forName("ScriptedGame").getMethod("main", String[].class).invoke(null, (Object) rest.toArray(new String[0]));
    }
}
