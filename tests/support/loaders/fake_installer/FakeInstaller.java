import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileOutputStream;
import java.io.InputStream;
import java.io.OutputStreamWriter;
import java.io.PrintStream;
import java.io.Writer;
import java.lang.management.ManagementFactory;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

// Stands in for a loader installer: `-jar <itself> --installClient <dir>`.
// It reads install_profile.json from its own jar (verifying signatures, as a
// signed jar's reader does), writes fake/version.json under the profile's id,
// reports what it saw to <dir>/fake-installer.txt and plays fake/script.txt.
public class FakeInstaller {
    static StringBuilder report = new StringBuilder();

    static byte[] readEntry(JarFile jar, String name) throws Exception {
        JarEntry entry = jar.getJarEntry(name);
        if (entry == null) return null;
        try (InputStream in = jar.getInputStream(entry)) {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            byte[] buf = new byte[8192];
            int n;
            while ((n = in.read(buf)) > 0) out.write(buf, 0, n);
            return out.toByteArray();
        }
    }

    static String match(String text, String regex) {
        Matcher m = Pattern.compile(regex, Pattern.MULTILINE).matcher(text);
        return m.find() ? m.group(1) : null;
    }

    static void flushReport(File dir) throws Exception {
        try (Writer w = new OutputStreamWriter(new FileOutputStream(new File(dir, "fake-installer.txt")),
                StandardCharsets.UTF_8)) {
            w.write(report.toString());
        }
    }

    public static void main(String[] args) throws Exception {
        for (String a : args) report.append("arg ").append(a).append('\n');
        for (String a : ManagementFactory.getRuntimeMXBean().getInputArguments())
            report.append("jvm ").append(a).append('\n');
        byte[] cmdline = Files.readAllBytes(Paths.get("/proc/self/cmdline"));
        report.append("cmdline ").append(new String(cmdline, StandardCharsets.UTF_8).replace('\0', ' ')).append('\n');
        for (String p : new String[] {"http.proxyHost", "http.proxyPort", "https.proxyHost", "https.proxyPort",
                "socksProxyHost", "socksProxyPort", "http.proxyUser", "http.proxyPassword",
                "java.net.socks.username", "java.net.socks.password"})
            report.append("prop ").append(p).append('=').append(System.getProperty(p, "")).append('\n');
        report.append("pid ").append(ProcessHandle.current().pid()).append('\n');
        if (args.length != 2 || !args[0].equals("--installClient")) {
            System.err.println("usage: --installClient <dir>");
            System.exit(2);
        }
        File dir = new File(args[1]);
        String self = new File(FakeInstaller.class.getProtectionDomain().getCodeSource().getLocation().toURI()).getPath();
        report.append("self ").append(self).append('\n');
        System.err.println("fake installer args: " + String.join(" ", args));

        String script;
        try (JarFile jar = new JarFile(self, true)) {
            byte[] profileBytes = readEntry(jar, "install_profile.json");
            String profile = new String(profileBytes, StandardCharsets.UTF_8);
            String id = match(profile, "^  \"version\": \"([^\"]*)\"");
            if (id == null) id = match(profile, "^    \"target\": \"([^\"]*)\"");
            report.append("id ").append(id).append('\n');
            byte[] template = readEntry(jar, "fake/version.json");
            if (template != null && id != null) {
                File versionDir = new File(new File(dir, "versions"), id);
                versionDir.mkdirs();
                String doc = new String(template, StandardCharsets.UTF_8).replace("${id}", id);
                Files.write(new File(versionDir, id + ".json").toPath(), doc.getBytes(StandardCharsets.UTF_8));
            }
            byte[] scriptBytes = readEntry(jar, "fake/script.txt");
            script = scriptBytes == null ? "" : new String(scriptBytes, StandardCharsets.UTF_8);
        } catch (SecurityException e) {
            report.append("security ").append(e.getMessage()).append('\n');
            flushReport(dir);
            System.err.println("signature check failed: " + e.getMessage());
            System.exit(3);
            return;
        }
        flushReport(dir);

        PrintStream raw = new PrintStream(new FileOutputStream(java.io.FileDescriptor.out), true);
        for (String line : script.split("\n")) {
            int space = line.indexOf(' ');
            String op = space < 0 ? line : line.substring(0, space);
            String rest = space < 0 ? "" : line.substring(space + 1);
            if (op.equals("out")) {
                raw.print(rest + "\n");
                raw.flush();
            } else if (op.equals("err")) {
                System.err.println(rest);
            } else if (op.equals("outhex")) {
                for (String b : rest.split(" ")) raw.write(Integer.parseInt(b, 16));
                raw.write('\n');
                raw.flush();
            } else if (op.equals("sleep")) {
                Thread.sleep(Long.parseLong(rest));
            } else if (op.equals("fetch")) {
                try {
                    HttpURLConnection c = (HttpURLConnection) new URL(rest).openConnection();
                    int status = c.getResponseCode();
                    InputStream in = status < 400 ? c.getInputStream() : c.getErrorStream();
                    ByteArrayOutputStream body = new ByteArrayOutputStream();
                    if (in != null) {
                        byte[] buf = new byte[8192];
                        int n;
                        while ((n = in.read(buf)) > 0) body.write(buf, 0, n);
                    }
                    report.append("fetch ").append(status).append(' ')
                        .append(new String(body.toByteArray(), StandardCharsets.UTF_8)).append('\n');
                } catch (Exception e) {
                    report.append("fetch failed ").append(e).append('\n');
                }
                flushReport(dir);
            } else if (op.equals("ready")) {
                new File(dir, "fake-installer.ready").createNewFile();
            } else if (op.equals("kill")) {
                long pid = ProcessHandle.current().pid();
                new ProcessBuilder("kill", "-" + rest, Long.toString(pid)).inheritIO().start().waitFor();
                Thread.sleep(60000);
            } else if (op.equals("exit")) {
                System.exit(Integer.parseInt(rest));
            }
        }
        System.exit(0);
    }
}
