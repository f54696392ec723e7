package optifine;

import java.util.ArrayList;
import java.util.List;
import java.util.StringTokenizer;

public final class Utils {
    private Utils() {}

    public static String[] tokenize(String text, String delimiters) {
        List<String> parts = new ArrayList<String>();
        StringTokenizer t = new StringTokenizer(text, delimiters);
        while (t.hasMoreTokens()) parts.add(t.nextToken());
        return parts.toArray(new String[0]);
    }
}
