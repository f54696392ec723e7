// Stands in for a game's main class: prints what the launcher gave it, one
// "key=value" line each, so tests can compare it with the built command line.
public final class FakeGame {
    public static void main(String[] args) {
        System.out.println("classpath=" + System.getProperty("java.class.path"));
        System.out.println("library_path=" + System.getProperty("java.library.path"));
        System.out.println("working_dir=" + System.getProperty("user.dir"));
        for (String arg : args) System.out.println("arg=" + arg);
        System.out.flush();
    }
}
