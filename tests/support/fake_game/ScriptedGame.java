import java.io.File;
import java.io.PrintStream;

// A game whose output a test scripts through its arguments, run in order:
//   out:TEXT / err:TEXT   a line on standard output / standard error
//   crlf:TEXT             a line ending in CR LF on standard output
//   tail:TEXT             TEXT on standard output with no line feed after it
//   env:NAME              "NAME=<value>" on standard output
//   wait-file:PATH        waits until PATH exists (at most 120 s)
//   sleep:MS              sleeps
//   exit:CODE             exits with CODE
//   signal:NAME           sends itself the signal NAME (KILL, SEGV ...)
// A "--NAME VALUE" pair (a game argument) is skipped. With no exit or signal
// it exits with 0 after the last step.
public final class ScriptedGame {
    public static void main(String[] args) throws Exception {
        PrintStream out = System.out;
        PrintStream err = System.err;
        for (int i = 0; i < args.length; ++i) {
            String step = args[i];
            if (step.startsWith("--")) {
                ++i;
                continue;
            }
            int colon = step.indexOf(':');
            String op = colon < 0 ? step : step.substring(0, colon);
            String value = colon < 0 ? "" : step.substring(colon + 1);
            if (op.equals("out")) {
                out.print(value + "\n");
                out.flush();
            } else if (op.equals("err")) {
                err.print(value + "\n");
                err.flush();
            } else if (op.equals("crlf")) {
                out.print(value + "\r\n");
                out.flush();
            } else if (op.equals("tail")) {
                out.print(value);
                out.flush();
            } else if (op.equals("env")) {
                out.print(value + "=" + System.getenv(value) + "\n");
                out.flush();
            } else if (op.equals("wait-file")) {
                long deadline = System.currentTimeMillis() + 120_000;
                while (!new File(value).exists() && System.currentTimeMillis() < deadline) Thread.sleep(20);
            } else if (op.equals("sleep")) {
                Thread.sleep(Long.parseLong(value));
            } else if (op.equals("exit")) {
                System.exit(Integer.parseInt(value));
            } else if (op.equals("signal")) {
                String pid = new File("/proc/self").getCanonicalFile().getName();
                new ProcessBuilder("kill", "-" + value, pid).inheritIO().start().waitFor();
                Thread.sleep(60_000);
                System.exit(99);
            } else {
                throw new IllegalArgumentException("unknown step " + step);
            }
        }
    }
}
