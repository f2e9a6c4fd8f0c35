package hash.vorn.text;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * The fingerprint of one text: its word and shingle counts, its canonical text
 * and its MinHash signature of {@value #SIGNATURE_LANES} lanes. Immutable:
 * accessors hand out copies.
 *
 * <p>It is read from the canonical stream that the native library returns:
 * the word count and the shingle count as unsigned 32-bit big-endian numbers,
 * the canonical text in UTF-8 (ending with a line feed), then the lanes as
 * unsigned 64-bit little-endian numbers.
 */
public final class Fingerprint {
    /** Lanes in every signature. */
    public static final int SIGNATURE_LANES = 128;

    // The stream's layout, as vorn_text.h's VORN_TEXT_* macros give it (a
    // test holds them to each other).
    private static final int HEADER_BYTES = 8;
    static final int LANE_BYTES = 8;
    private static final int SIGNATURE_BYTES = LANE_BYTES * SIGNATURE_LANES;
    /** Bytes of a canonical stream besides its canonical text. */
    static final int STREAM_OVERHEAD = HEADER_BYTES + SIGNATURE_BYTES;

    private final long wordCount;
    private final long shingleCount;
    private final byte[] canonical;
    private final long[] signature;

    private Fingerprint(long wordCount, long shingleCount, byte[] canonical, long[] signature) {
        this.wordCount = wordCount;
        this.shingleCount = shingleCount;
        this.canonical = canonical;
        this.signature = signature;
    }

    /**
     * Reads a canonical stream, such as one stored earlier.
     *
     * @throws IllegalArgumentException if the stream is too short to hold the
     *     counts, a line feed and the lanes, or its text does not end with a line feed
     */
    public static Fingerprint fromStream(byte[] stream) {
        if (stream == null) throw new NullPointerException("stream is null");
        int textLength = stream.length - STREAM_OVERHEAD;
        if (textLength < 1) {
            throw new IllegalArgumentException("a canonical stream holds at least "
                    + (STREAM_OVERHEAD + 1) + " bytes, this one " + stream.length);
        }
        if (stream[HEADER_BYTES + textLength - 1] != '\n') {
            throw new IllegalArgumentException("the canonical text of a stream ends with a line feed");
        }
        long words = Integer.toUnsignedLong(bigEndian32(stream, 0));
        long shingles = Integer.toUnsignedLong(bigEndian32(stream, 4));
        byte[] text = Arrays.copyOfRange(stream, HEADER_BYTES, HEADER_BYTES + textLength);
        long[] lanes = new long[SIGNATURE_LANES];
        int at = HEADER_BYTES + textLength;
        for (int i = 0; i < SIGNATURE_LANES; i++, at += LANE_BYTES) lanes[i] = littleEndian64(stream, at);
        return new Fingerprint(words, shingles, text, lanes);
    }

    /** Words of the canonical text (the low 32 bits of the count, unsigned). */
    public long wordCount() {
        return wordCount;
    }

    /** Shingles hashed into the signature (the low 32 bits of the count, unsigned). */
    public long shingleCount() {
        return shingleCount;
    }

    /** The canonical text: NFC, lower case, trailing white space removed, one line feed. */
    public String canonicalText() {
        return new String(canonical, StandardCharsets.UTF_8);
    }

    /** The canonical text as UTF-8 bytes (a copy). */
    public byte[] canonicalBytes() {
        return canonical.clone();
    }

    /** The signature lanes in lane order (a copy); a lane is an unsigned 64-bit word. */
    public long[] signature() {
        return signature.clone();
    }

    // The lanes themselves, for callers in this package that only read them.
    long[] lanes() {
        return signature;
    }

    /** Lane {@code i} of the signature, 0 to {@value #SIGNATURE_LANES} - 1. */
    public long lane(int i) {
        return signature[i];
    }

    /** The canonical stream this fingerprint was read from. */
    public byte[] toStream() {
        byte[] out = new byte[canonical.length + STREAM_OVERHEAD];
        putBigEndian32(out, 0, (int) wordCount);
        putBigEndian32(out, 4, (int) shingleCount);
        System.arraycopy(canonical, 0, out, HEADER_BYTES, canonical.length);
        int at = HEADER_BYTES + canonical.length;
        for (long lane : signature) {
            for (int k = 0; k < LANE_BYTES; k++) out[at++] = (byte) (lane >>> (8 * k));
        }
        return out;
    }

    @Override
    public boolean equals(Object o) {
        if (this == o) return true;
        if (!(o instanceof Fingerprint)) return false;
        Fingerprint f = (Fingerprint) o;
        return wordCount == f.wordCount && shingleCount == f.shingleCount
                && Arrays.equals(canonical, f.canonical) && Arrays.equals(signature, f.signature);
    }

    @Override
    public int hashCode() {
        return 31 * Arrays.hashCode(signature) + Arrays.hashCode(canonical);
    }

    @Override
    public String toString() {
        return "Fingerprint[words=" + wordCount + ", shingles=" + shingleCount
                + ", canonical bytes=" + canonical.length + "]";
    }

    private static int bigEndian32(byte[] b, int at) {
        return (b[at] & 0xFF) << 24 | (b[at + 1] & 0xFF) << 16 | (b[at + 2] & 0xFF) << 8 | (b[at + 3] & 0xFF);
    }

    private static void putBigEndian32(byte[] b, int at, int v) {
        b[at] = (byte) (v >>> 24);
        b[at + 1] = (byte) (v >>> 16);
        b[at + 2] = (byte) (v >>> 8);
        b[at + 3] = (byte) v;
    }

    private static long littleEndian64(byte[] b, int at) {
        long v = 0;
        for (int k = 7; k >= 0; k--) v = v << 8 | (b[at + k] & 0xFFL);
        return v;
    }
}
