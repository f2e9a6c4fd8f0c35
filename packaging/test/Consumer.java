// Prints the similarity of two files through the installed jar.
import hash.vorn.text.VornText;
import java.nio.file.Files;
import java.nio.file.Path;

public final class Consumer {
    public static void main(String[] args) throws Exception {
        System.out.println(VornText.similarity(VornText.fingerprint(Files.readAllBytes(Path.of(args[0]))),
                                               VornText.fingerprint(Files.readAllBytes(Path.of(args[1])))));
    }
}
