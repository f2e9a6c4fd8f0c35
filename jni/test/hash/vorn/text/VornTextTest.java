package hash.vorn.text;

import java.io.BufferedInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

/**
 * The native methods and the public API in a real JVM. Run with -Xcheck:jni;
 * the build fails the run on any JNI warning. Modes:
 * <ul>
 *   <li>{@code bridge}: edge cases, streams against the C function (the program
 *       named by the property vorn.test.dump), many threads;
 *   <li>{@code out-of-memory}: under a small heap, NewByteArray fails for real;
 *   <li>{@code load ORIGIN}: the library was loaded by that step of the rule;
 *   <li>{@code load-fails}: a bad path in vorn.text.library is reported;
 *   <li>{@code segment}: segment against C++'s (the program named by the
 *       property vorn.test.segment_dump) on every code point and on random
 *       texts mixing scripts;
 *   <li>{@code segmented-fingerprints FILE}: not a test but Java's side of
 *       one (tests/segment_front_doors.py): the segmented fingerprint of
 *       each text of FILE (each a 4-byte big-endian length and UTF-8), one
 *       line each: words, shingles and the 128 lanes in hexadecimal.
 * </ul>
 */
public final class VornTextTest {
    private interface Body {
        void run() throws Exception;
    }

    private static int passed;
    private static final List<String> failures = new ArrayList<>();

    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : "bridge";
        switch (mode) {
            case "bridge":
                bridge();
                break;
            case "out-of-memory":
                outOfMemory();
                break;
            case "segment":
                segment();
                break;
            case "segmented-fingerprints":
                segmentedFingerprints(args[1]);
                return;
            case "load":
                test("library loaded from " + args[1], () -> {
                    equal(VornText.fingerprint("Loaded").canonicalText(), "loaded\n", "canonical text");
                    equal(VornText.LIBRARY_ORIGIN, args[1], "origin");
                });
                break;
            case "load-fails":
                test("a bad vorn.text.library path is reported", () -> {
                    try {
                        VornText.fingerprint("x");
                        fail("the class initialised");
                    } catch (UnsatisfiedLinkError e) {
                        check(e.getMessage().contains(System.getProperty("vorn.text.library"))
                                && e.getMessage().contains(VornText.LIBRARY_PROPERTY),
                                "message names the property and the path: " + e.getMessage());
                    }
                });
                break;
            default:
                throw new IllegalArgumentException("unknown mode " + mode);
        }
        for (String f : failures) System.out.println("FAILED " + f);
        System.out.println("jvm: " + passed + " passed, " + failures.size() + " failed");
        System.exit(failures.isEmpty() ? 0 : 1);
    }

    private static void segmentedFingerprints(String file) throws IOException {
        StringBuilder out = new StringBuilder();
        try (DataInputStream in = new DataInputStream(new BufferedInputStream(new FileInputStream(file)))) {
            while (in.available() > 0) {
                byte[] utf8 = new byte[in.readInt()];
                in.readFully(utf8);
                Fingerprint f = VornText.fingerprint(VornText.segment(new String(utf8, StandardCharsets.UTF_8)));
                out.append(f.wordCount()).append(' ').append(f.shingleCount());
                for (long lane : f.signature()) out.append(' ').append(String.format("%016x", lane));
                out.append('\n');
            }
        }
        System.out.print(out);
        System.out.flush();
    }

    private static void bridge() {
        test("library loaded from the property", () ->
                check(VornText.LIBRARY_ORIGIN.startsWith(VornText.LIBRARY_PROPERTY + ": "), VornText.LIBRARY_ORIGIN));

        test("fingerprintNative statuses", () -> {
            int[] status = {7, 7, 7};
            equal(VornText.fingerprintNative(null, status), null, "null text result");
            equal(status, new int[] {-1, 7, 7}, "null text status");

            status = new int[] {7, 7, 7};
            equal(VornText.fingerprintNative(new byte[] {(byte) 0xFF}, status), null, "0xFF result");
            equal(status, new int[] {-2, 7, 7}, "0xFF status");

            status = new int[] {7, 7, 7};
            byte[] stream = VornText.fingerprintNative(new byte[0], status);
            equal(status, new int[] {0, 7, 7}, "empty text status");
            byte[] empty = new byte[1033];
            empty[8] = '\n';
            Arrays.fill(empty, 9, 1033, (byte) 0xFF);
            equal(stream, empty, "stream of the empty text");

            // No status array: nothing happens, nothing is raised.
            equal(VornText.fingerprintNative(new byte[] {'a'}, null), null, "null status result");
            equal(VornText.fingerprintNative(null, null), null, "null text and status result");
        });

        test("an empty status array raises from the last write only", () -> {
            try {
                VornText.fingerprintNative("two words".getBytes(StandardCharsets.UTF_8), new int[0]);
                fail("no exception");
            } catch (ArrayIndexOutOfBoundsException expected) {
                // the stream was made; only the status could not be written
            }
            try {
                VornText.jaccardNative(new long[1], new long[1], new int[0]);
                fail("no exception");
            } catch (ArrayIndexOutOfBoundsException expected) {
                // likewise
            }
        });

        test("jaccardNative statuses and lanes", () -> {
            Random random = new Random(5);
            long[] a = random.longs(128).toArray();
            long[] firstHalf = Arrays.copyOf(a, 64);
            long[] other = firstHalf.clone();
            other[3] = ~other[3];
            Object[][] cases = {
                // a, b, similarity, status
                {new long[0], new long[0], 1.0, 0},
                {null, a, 0.0, -1},
                {a, null, 0.0, -1},
                {a, firstHalf, 1.0, 0},              // only the first 64 lanes count
                {a, other, 63.0 / 64.0, 0},
                {new long[] {-1, -1}, new long[] {-1, 4294967295L}, 0.5, 0},
                {new long[] {Long.MIN_VALUE}, new long[] {Long.MIN_VALUE}, 1.0, 0},
            };
            for (int i = 0; i < cases.length; i++) {
                int[] status = {7, 7, 7};
                double r = VornText.jaccardNative((long[]) cases[i][0], (long[]) cases[i][1], status);
                equal(r, cases[i][2], "case " + i + " similarity");
                equal(status, new int[] {(Integer) cases[i][3], 7, 7}, "case " + i + " status");
            }
            equal(VornText.jaccardNative(a, a, null), 0.0, "null status");
        });

        test("streams equal the C function's", () -> {
            for (byte[] text : sampleTexts()) {
                int[] status = {7};
                byte[] jvm = VornText.fingerprintNative(text, status);
                equal(status[0], 0, "status");
                equal(jvm, cStream(text), "stream of " + describe(text));
                equal(VornText.fingerprint(text).toStream(), jvm, "Fingerprint round trip of " + describe(text));
            }
        });

        test("public API", () -> {
            Fingerprint fox = VornText.fingerprint("The quick brown fox");
            equal(fox.wordCount(), 4L, "words");
            equal(fox.shingleCount(), 2L, "shingles");
            equal(fox.canonicalText(), "the quick brown fox\n", "canonical text");
            equal(fox.signature().length, 128, "lanes");
            equal(VornText.fingerprint("The quick brown fox".getBytes(StandardCharsets.UTF_8)), fox, "bytes and String");
            equal(VornText.similarity(fox, VornText.fingerprint("The quick brown fox")), 1.0, "identical texts");

            long[] lanes = fox.signature();
            lanes[0] = ~lanes[0];
            equal(fox.lane(0), ~lanes[0], "a returned signature is a copy");
            equal(VornText.similarity(lanes, fox.signature()), 127.0 / 128.0, "one lane changed");

            throwsWith(() -> VornText.fingerprint(new byte[] {'a', (byte) 0xC0, (byte) 0xAF}),
                    IllegalArgumentException.class, "not well-formed UTF-8");
            throwsWith(() -> VornText.fingerprint("a\uD800b"), IllegalArgumentException.class, "unpaired surrogate U+D800 at index 1");
            throwsWith(() -> VornText.fingerprint("\uDC00"), IllegalArgumentException.class, "unpaired surrogate U+DC00 at index 0");
            throwsWith(() -> VornText.fingerprint((String) null), NullPointerException.class, "text is null");
            throwsWith(() -> VornText.similarity(null, new long[0]), NullPointerException.class, "first signature");
            throwsWith(() -> VornText.similarity(new long[0], (long[]) null), NullPointerException.class, "second signature");
            throwsWith(() -> Fingerprint.fromStream(new byte[1032]), IllegalArgumentException.class, "at least 1033 bytes");
        });

        test("many threads at once", () -> {
            List<byte[]> texts = sampleTexts();
            List<byte[]> expected = new ArrayList<>();
            for (byte[] t : texts) expected.add(VornText.fingerprintNative(t, new int[1]));
            long[] reference = Fingerprint.fromStream(expected.get(expected.size() - 1)).signature();
            ExecutorService pool = Executors.newFixedThreadPool(8);
            try {
                List<Future<String>> results = new ArrayList<>();
                for (int worker = 0; worker < 8; worker++) {
                    final int seed = worker;
                    results.add(pool.submit(() -> {
                        Random random = new Random(seed);
                        for (int i = 0; i < 300; i++) {
                            int k = random.nextInt(texts.size());
                            int[] status = {7};
                            byte[] stream = VornText.fingerprintNative(texts.get(k), status);
                            if (status[0] != 0 || !Arrays.equals(stream, expected.get(k))) return "text " + k + " differs";
                            long[] lanes = Fingerprint.fromStream(stream).signature();
                            double s = VornText.jaccardNative(lanes, lanes, status);
                            if (status[0] != 0 || s != 1.0) return "similarity " + s;
                            VornText.similarity(lanes, reference);
                        }
                        return null;
                    }));
                }
                for (Future<String> f : results) equal(f.get(), null, "worker result");
            } finally {
                pool.shutdown();
                check(pool.awaitTermination(60, TimeUnit.SECONDS), "workers ended");
            }
        });
    }

    // Run with a heap too small for a second copy of the stream.
    private static void outOfMemory() {
        byte[] big = new byte[16 << 20];
        Arrays.fill(big, (byte) 'a');
        test("NewByteArray fails: OutOfMemoryError, status -2", () -> {
            int[] status = {7, 7, 7};
            try {
                VornText.fingerprintNative(big, status);
                fail("the array was created");
            } catch (OutOfMemoryError expected) {
                equal(status, new int[] {-2, 7, 7}, "status");
            }
        });
        test("NewByteArray fails with an empty status array", () -> {
            try {
                VornText.fingerprintNative(big, new int[0]);
                fail("the array was created");
            } catch (OutOfMemoryError expected) {
                // the pending error is the VM's own; nothing was written after it
            }
        });
        test("the public API lets the OutOfMemoryError through", () -> {
            try {
                VornText.fingerprint(big);
                fail("the array was created");
            } catch (OutOfMemoryError expected) {
                // as documented
            }
        });
        test("small texts still work", () ->
                equal(VornText.fingerprint("after").canonicalText(), "after\n", "canonical text"));
    }

    private static List<byte[]> sampleTexts() {
        List<byte[]> texts = new ArrayList<>();
        String[] strings = {
            "", "The quick brown fox", "  \t\r\n", "a\u0000b", "\uFEFFbom",
            "\u00DCn\u00EFc\u00F6d\u00E9 \u03A3\u0391\u03A3 Stra\u00DFe \u0130stanbul\u00A0x",
            "e\u0301 \uD83D\uDE00 \u1E9E \uAC00\u11A8 \u212B", "trailing\u3000\u2028 ",
        };
        for (String s : strings) texts.add(s.getBytes(StandardCharsets.UTF_8));
        String[] vocabulary = {"Alpha", "beta", "GAMMA", "d\u00E9j\u00E0", "\u039F\u03B4\u03CC\u03C2", "x", "\u6F22\u5B57"};
        String[] gaps = {" ", "  ", "\t", "\n", "\u00A0", "\u2003"};
        Random random = new Random(1);
        StringBuilder sb = new StringBuilder();
        for (int i = 0; i < 20000; i++) {
            sb.append(vocabulary[random.nextInt(vocabulary.length)]).append(gaps[random.nextInt(gaps.length)]);
        }
        texts.add(sb.toString().getBytes(StandardCharsets.UTF_8));
        return texts;
    }

    private static byte[] cSegment(String text, String... args) throws IOException, InterruptedException {
        return runDump("vorn.test.segment_dump", text.getBytes(StandardCharsets.UTF_8), args);
    }

    // Java's segment of the text equals C++'s, byte for byte.
    private static void sameAsC(String text) throws IOException, InterruptedException {
        byte[] java = VornText.segment(text).getBytes(StandardCharsets.UTF_8);
        byte[] c = cSegment(text);
        int i = Arrays.mismatch(java, c);
        if (i >= 0) {
            throw new AssertionError("Java and C++ differ at byte " + i + " of " + java.length + " and " + c.length
                    + ": Java " + show(Arrays.copyOfRange(java, Math.max(0, i - 12), Math.min(java.length, i + 12)))
                    + ", C++ " + show(Arrays.copyOfRange(c, Math.max(0, i - 12), Math.min(c.length, i + 12))));
        }
    }

    private static void segment() {
        test("SEGMENT_VERSION is C++'s", () -> equal(new String(cSegment("", "--version"), StandardCharsets.UTF_8),
                VornText.SEGMENT_VERSION + "\n", "version"));

        test("the class of every code point is C++'s", () -> {
            byte[] classes = cSegment("", "--classes");
            equal(classes.length, 0x110000, "code points");
            int differ = 0;
            String first = "";
            for (int cp = 0; cp < classes.length; cp++) {
                if (Segment.classOf(cp) != classes[cp] && differ++ == 0) {
                    first = String.format(", the first U+%04X: Java %d, C++ %d", cp, Segment.classOf(cp), classes[cp]);
                }
            }
            equal(differ, 0, "code points of another class" + first);
        });

        test("every code point between neighbours of each class segments as in C++", () -> {
            String[] neighbours = {"\u4E00", "a", "\u0E01", "\u0301", "\u200D", "\u17D2", " ", "\u3001"};
            StringBuilder text = new StringBuilder();
            for (int cp = 0; cp <= 0x10FFFF; cp++) {
                if (cp >= 0xD800 && cp <= 0xDFFF) continue;
                String c = new String(Character.toChars(cp));
                text.append(neighbours[cp % neighbours.length]).append(c).append(c)
                        .append(neighbours[(cp / neighbours.length) % neighbours.length]).append(c).append('\n');
            }
            sameAsC(text.toString());
        });

        test("random texts mixing scripts segment as in C++", () -> {
            int[] pool = {0x4E00, 0x5B57, 0x3042, 0x304B, 0x3099, 0x30FC, 0x3001, 0x3000, 0x0E01, 0x0E31, 0x0E33,
                0x1780, 0x17D2, 0x1798, 0x1019, 0x103C, 0x1039, 0x0F40, 0x0F92, 0x0F0B, 0xA9C0, 0x11F02, 0x61, 0x31,
                0x2E, 0x20, 0x0A, 0xA0, 0xE9, 0x65, 0x301, 0x2EA, 0x3105, 0xAC00, 0x1100, 0x200B, 0x200C, 0x200D,
                0x2060, 0x600, 0xFE0F, 0xE0100, 0x1F468, 0x1F3FD, 0x201C, 0x414, 0x627, 0x94D, 0x915, 0x323B0};
            Random random = new Random(29);
            for (int round = 0; round < 20; round++) {
                StringBuilder text = new StringBuilder();
                for (int i = 0, n = 1 + random.nextInt(20000); i < n; i++) {
                    text.appendCodePoint(pool[random.nextInt(pool.length)]);
                }
                sameAsC(text.toString());
            }
        });

        test("the cases of the C++ table", () -> {
            String[][] cases = {
                {"人人生而自由", "人 人 生 而 自 由"},
                {"コーヒーを飲む", "コ ー ヒ ー を 飲 む"},
                {"สวัสดีครับ", "ส วั ส ดี ค รั บ"},
                {"ខ្មែរ", "ខ្មែ រ"},
                {"漢👨\u200D👩\u200D👧字", "漢 👨\u200D👩\u200D👧 字"},
                {"第1条UN憲章", "第 1 条 UN 憲 章"},
                {"\uD800漢", "\uD800 漢"},
            };
            for (String[] c : cases) equal(VornText.segment(c[0]), c[1], "segment of " + c[0]);
        });

        test("spaced text comes back as the same string", () -> {
            String text = "The \u201Cquick\u201D brown fox \u2014 \u0393\u03B5\u03B9\u03AC \uD55C\uAD6D\uC5B4";
            check(VornText.segment(text) == text, "a new string");
            throwsWith(() -> VornText.segment(null), NullPointerException.class, "text is null");
        });
    }

    private static byte[] cStream(byte[] text) throws IOException, InterruptedException {
        return runDump("vorn.test.dump", text);
    }

    // What the program named by the system property writes for the input.
    private static byte[] runDump(String property, byte[] input, String... args) throws IOException, InterruptedException {
        String dump = System.getProperty(property);
        if (dump == null) throw new IllegalStateException("set " + property + " to the dump program");
        List<String> command = new ArrayList<>(List.of(dump));
        command.addAll(Arrays.asList(args));
        Process p = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        // The program reads all of its input before it writes anything.
        try (OutputStream in = p.getOutputStream()) {
            in.write(input);
        }
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        try (InputStream from = p.getInputStream()) {
            from.transferTo(out);
        }
        int rc = p.waitFor();
        if (rc != 0) throw new IllegalStateException("dump program exited with " + rc);
        return out.toByteArray();
    }

    private static String describe(byte[] text) {
        String s = new String(text, StandardCharsets.UTF_8);
        return text.length > 40 ? text.length + " bytes" : '"' + s.replace("\n", "\\n") + '"';
    }

    private static void test(String name, Body body) {
        try {
            body.run();
            passed++;
            System.out.println("ok " + name);
        } catch (Throwable t) {
            failures.add(name + ": " + t);
            System.out.println("FAILED " + name);
            t.printStackTrace(System.out);
        }
    }

    private static void check(boolean condition, String message) {
        if (!condition) throw new AssertionError(message);
    }

    private static void fail(String message) {
        throw new AssertionError(message);
    }

    private static void equal(Object actual, Object expected, String what) {
        boolean same = actual instanceof byte[] && expected instanceof byte[]
                ? Arrays.equals((byte[]) actual, (byte[]) expected)
                : actual instanceof int[] && expected instanceof int[]
                ? Arrays.equals((int[]) actual, (int[]) expected)
                : actual == null ? expected == null : actual.equals(expected);
        if (!same) throw new AssertionError(what + ": expected " + show(expected) + ", got " + show(actual));
    }

    private static String show(Object o) {
        if (o instanceof byte[]) {
            byte[] b = (byte[]) o;
            return b.length + " bytes " + Arrays.toString(Arrays.copyOf(b, Math.min(b.length, 24)));
        }
        if (o instanceof int[]) return Arrays.toString((int[]) o);
        return String.valueOf(o);
    }

    private static void throwsWith(Body body, Class<? extends Throwable> type, String fragment) {
        try {
            body.run();
        } catch (Throwable t) {
            check(type.isInstance(t) && String.valueOf(t.getMessage()).contains(fragment),
                    "expected " + type.getSimpleName() + " with \"" + fragment + "\", got " + t);
            return;
        }
        fail("expected " + type.getSimpleName() + " with \"" + fragment + "\", nothing was thrown");
    }
}
