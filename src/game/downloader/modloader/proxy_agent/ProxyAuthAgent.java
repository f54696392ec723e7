import java.lang.instrument.Instrumentation;
import java.net.Authenticator;
import java.net.PasswordAuthentication;

// Answers the configured proxy's login request with the login the launcher
// passed in; any other request for credentials (an origin server's 401, some
// other proxy) gets none.
public class ProxyAuthAgent {
    public static void premain(String args, Instrumentation inst) {
        final String user = System.getProperty("http.proxyUser", "");
        final String password = System.getProperty("http.proxyPassword", "");
        if (user.isEmpty()) return;
        Authenticator.setDefault(new Authenticator() {
            @Override
            protected PasswordAuthentication getPasswordAuthentication() {
                if (getRequestorType() != RequestorType.PROXY) return null;
                if (!isConfiguredProxy("http") && !isConfiguredProxy("https")) return null;
                return new PasswordAuthentication(user, password.toCharArray());
            }

            private boolean isConfiguredProxy(String scheme) {
                String host = System.getProperty(scheme + ".proxyHost", "");
                String port = System.getProperty(scheme + ".proxyPort", "");
                return !host.isEmpty() && host.equalsIgnoreCase(getRequestingHost())
                    && port.equals(Integer.toString(getRequestingPort()));
            }
        });
    }
}
