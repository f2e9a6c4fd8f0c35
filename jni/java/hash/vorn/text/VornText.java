package hash.vorn.text;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;

/**
 * Text fingerprints for near-duplicate detection, computed by the native
 * library libvorntext.so. Stateless and safe to call from any number of
 * threads at once.
 *
 * <p>The native library is loaded once, when this class is initialised, by
 * the first rule that applies:
 * <ol>
 *   <li>the system property {@value #LIBRARY_PROPERTY}, if set, is the path of
 *       the library, and only that file is tried;
 *   <li>otherwise {@code System.loadLibrary("vorntext")}, which searches
 *       {@code java.library.path};
 *   <li>otherwise the copy carried inside this jar (Linux x86-64) is written
 *       to a new file in {@code java.io.tmpdir}, loaded, and the file deleted.
 * </ol>
 * If none succeeds, initialising the class throws {@link UnsatisfiedLinkError}
 * naming what was tried.
 */
public final class VornText {
    /** System property holding the path of the native library. */
    public static final String LIBRARY_PROPERTY = "vorn.text.library";

    /**
     * The version of {@link #segment(String)}: the same text segments to the
     * same string in every version of this class whose SEGMENT_VERSION is the
     * same, and as the C++ library's vorn::text::segment of that version.
     */
    public static final int SEGMENT_VERSION = 1;

    static final String BUNDLED_LIBRARY = "/hash/vorn/text/native/linux-x86-64/libvorntext.so";

    // Native status codes.
    private static final int OK = 0;
    private static final int ERR_UTF8 = -2;

    // Canonical text is at most 4.5 times as long as its input plus a line
    // feed (NFC at most triples UTF-8, lowercasing then adds at most half),
    // so up to this input length the stream always fits a Java array and -2
    // can only mean malformed UTF-8.
    private static final long ALWAYS_FITS = (Integer.MAX_VALUE - (Fingerprint.STREAM_OVERHEAD + 1L)) / 5;

    /** Where the native library came from; for diagnostics. */
    static final String LIBRARY_ORIGIN = loadLibrary();

    private VornText() {}

    /**
     * Fingerprints a UTF-8 text.
     *
     * @throws IllegalArgumentException if the bytes are not well-formed UTF-8
     * @throws OutOfMemoryError if the heap cannot hold the result
     */
    public static Fingerprint fingerprint(byte[] utf8) {
        if (utf8 == null) throw new NullPointerException("text is null");
        int[] status = new int[1];
        byte[] stream = fingerprintNative(utf8, status);
        switch (status[0]) {
            case OK:
                return Fingerprint.fromStream(stream);
            case ERR_UTF8:
                if (utf8.length <= ALWAYS_FITS) throw new IllegalArgumentException("text is not well-formed UTF-8");
                throw new IllegalArgumentException("text is not well-formed UTF-8, or its canonical stream is longer"
                        + " than a Java array can hold (" + utf8.length + " input bytes)");
            default:
                throw unexpected("fingerprint", status[0]);
        }
    }

    /**
     * Fingerprints a string, encoded as UTF-8.
     *
     * @throws IllegalArgumentException if the string holds an unpaired surrogate,
     *     which has no UTF-8 form
     */
    public static Fingerprint fingerprint(String text) {
        if (text == null) throw new NullPointerException("text is null");
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if (Character.isHighSurrogate(c) && i + 1 < text.length() && Character.isLowSurrogate(text.charAt(i + 1))) {
                i++;
            } else if (Character.isSurrogate(c)) {
                throw new IllegalArgumentException(String.format(
                        "text holds an unpaired surrogate U+%04X at index %d; it has no UTF-8 form", (int) c, i));
            }
        }
        return fingerprint(text.getBytes(StandardCharsets.UTF_8));
    }

    /**
     * Puts one space between two adjacent characters where at least one is of
     * a script written without spaces between words (Han, Hiragana, Katakana,
     * Thai, Lao, Khmer, Myanmar, Tibetan and the others of Unicode 17.0.0 that
     * the library names), so that each of them is a word and the fingerprint
     * of the result compares such texts by character trigrams. A character
     * keeps its combining marks, variation selectors and joiners; no space is
     * inserted next to white space or at either end, and nothing else
     * changes, so a text without such characters (spaced text) is returned as
     * it is. Computed in Java; the same as the C++ library's segment.
     * {@code fingerprint(segment(text))} is the segmented fingerprint, which
     * compares with other segmented ones.
     *
     * <p>An unpaired surrogate is kept as it is, as a character of no such
     * script (fingerprint refuses it).
     */
    public static String segment(String text) {
        if (text == null) throw new NullPointerException("text is null");
        return Segment.segment(text);
    }

    /**
     * Estimated Jaccard similarity of two signatures: the fraction of agreeing
     * lanes among the first {@code min(a.length, b.length)}, or 1.0 when that is 0.
     * Lanes are compared as whole 64-bit words.
     *
     * @throws NullPointerException if either signature is null
     */
    public static double similarity(long[] a, long[] b) {
        if (a == null) throw new NullPointerException("first signature is null");
        if (b == null) throw new NullPointerException("second signature is null");
        int[] status = new int[1];
        double similarity = jaccardNative(a, b, status);
        if (status[0] != OK) throw unexpected("similarity", status[0]);
        return similarity;
    }

    /** Estimated Jaccard similarity of the texts of two fingerprints. */
    public static double similarity(Fingerprint a, Fingerprint b) {
        if (a == null) throw new NullPointerException("first fingerprint is null");
        if (b == null) throw new NullPointerException("second fingerprint is null");
        return similarity(a.lanes(), b.lanes());
    }

    // The public methods pass only non-null arrays, so -1 or any other code
    // here is a defect of the library, not of the caller.
    private static IllegalStateException unexpected(String what, int status) {
        return new IllegalStateException(what + ": unexpected native status " + status);
    }

    // Writes its status into status[0]: 0, -1 (null or invalid array), or -2
    // (malformed UTF-8, or no result array could be made: then an
    // OutOfMemoryError is thrown too, or the stream exceeds a Java array).
    static native byte[] fingerprintNative(byte[] text, int[] status);

    // Writes its status into status[0]: 0, or -1 for a null array.
    static native double jaccardNative(long[] a, long[] b, int[] status);

    private static String loadLibrary() {
        String path = System.getProperty(LIBRARY_PROPERTY);
        if (path != null && !path.isEmpty()) {
            String absolute = Paths.get(path).toAbsolutePath().toString();
            try {
                System.load(absolute);
            } catch (UnsatisfiedLinkError e) {
                throw linkError("cannot load " + absolute + " named by " + LIBRARY_PROPERTY + ": " + e.getMessage());
            }
            return LIBRARY_PROPERTY + ": " + absolute;
        }
        try {
            System.loadLibrary("vorntext");
            return "java.library.path";
        } catch (UnsatisfiedLinkError fromPath) {
            try {
                return loadBundled();
            } catch (UnsatisfiedLinkError | IOException fromJar) {
                throw linkError("cannot load libvorntext.so: " + LIBRARY_PROPERTY + " is not set; not in java.library.path ("
                        + fromPath.getMessage() + "); no copy from the jar (" + fromJar.getMessage() + ")");
            }
        }
    }

    private static String loadBundled() throws IOException {
        String os = System.getProperty("os.name", "");
        String arch = System.getProperty("os.arch", "");
        if (!os.equals("Linux") || !(arch.equals("amd64") || arch.equals("x86_64"))) {
            throw new IOException("the jar carries a library for Linux x86-64 only, this is " + os + " " + arch);
        }
        try (InputStream in = VornText.class.getResourceAsStream(BUNDLED_LIBRARY)) {
            if (in == null) throw new IOException("the jar holds no " + BUNDLED_LIBRARY);
            Path copy = Files.createTempFile("libvorntext-", ".so");
            try {
                Files.copy(in, copy, StandardCopyOption.REPLACE_EXISTING);
                System.load(copy.toAbsolutePath().toString());
            } finally {
                // Once mapped, the file is no longer needed; nothing is left behind.
                Files.deleteIfExists(copy);
            }
        }
        return "jar";
    }

    private static UnsatisfiedLinkError linkError(String message) {
        return new UnsatisfiedLinkError(message);
    }
}
