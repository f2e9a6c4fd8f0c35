package hash.vorn.text;

import java.util.Arrays;

/**
 * VornText.segment in Java, byte for byte the C++ vorn::text::segment: one
 * pass over the code points with the classes of SpacingData (generated with
 * the C++ tables from the same Unicode 17.0.0 data), remembering of the
 * cluster before each code point whether one is open, whether its base is
 * written without spaces and whether it joins what follows.
 */
final class Segment {
    // SpacingData.RUNS decoded: the first code point of each run, its class.
    private static final int[] STARTS;
    private static final byte[] CLASSES;
    // The classes of ASCII, looked up most often.
    private static final byte[] ASCII = new byte[0x80];

    static {
        int n = SpacingData.RUNS.length() / SpacingData.RUN_CHARS;
        STARTS = new int[n];
        CLASSES = new byte[n];
        for (int i = 0; i < n; i++) {
            int at = i * SpacingData.RUN_CHARS;
            STARTS[i] = Integer.parseInt(SpacingData.RUNS.substring(at, at + 6), 16);
            CLASSES[i] = (byte) Character.digit(SpacingData.RUNS.charAt(at + 6), 16);
        }
        for (int cp = 0; cp < ASCII.length; cp++) ASCII[cp] = (byte) classOf(cp);
    }

    private Segment() {}

    /** The class of a code point (of a surrogate too, which has none: 0). */
    static int classOf(int cp) {
        int run = Arrays.binarySearch(STARTS, cp);
        return CLASSES[run >= 0 ? run : -run - 2];
    }

    static String segment(String text) {
        StringBuilder out = null;
        int copied = 0;
        boolean open = false; // a cluster precedes (not white space, not the start)
        boolean unspaced = false; // its base is written without spaces
        boolean joins = false; // it joins what follows
        for (int i = 0; i < text.length();) {
            int at = i;
            int cp = text.codePointAt(i);
            i += Character.charCount(cp);
            int k = cp < 0x80 ? ASCII[cp] : classOf(cp);
            if ((k & SpacingData.SPACE) != 0) {
                open = false;
                unspaced = false;
                continue;
            }
            if ((k & SpacingData.ATTACHES) != 0) {
                if (!open) {
                    open = true;
                    unspaced = false;
                    joins = false;
                }
                joins |= (k & SpacingData.JOINS_NEXT) != 0;
                continue;
            }
            boolean u = (k & SpacingData.UNSPACED) != 0;
            if (open && !joins && (u || unspaced)) {
                if (out == null) out = new StringBuilder(text.length() + (text.length() >> 1) + 1);
                out.append(text, copied, at).append(' ');
                copied = at;
            }
            open = true;
            unspaced = u;
            joins = (k & SpacingData.JOINS_NEXT) != 0;
        }
        return out == null ? text : out.append(text, copied, text.length()).toString();
    }
}
