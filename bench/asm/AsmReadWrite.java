import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;

import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassWriter;

// ASM's side of the class-file comparison: every class below a folder read
// with ClassReader, decoded in full into a ClassWriter that has no reader to
// copy from (so every method is re-encoded, frames included), and written.
// Then the same classes copied: the reader passed to the writer, which copies
// untouched methods as they are.
// Usage: AsmReadWrite <classes-folder> <rounds>. The last two lines read
// "asm copy classes: N, failed: F, best: S s, copy classes/s: R" and
// "asm classes: N, failed: F, best: S s, classes/s: R".
public final class AsmReadWrite {
    public static void main(String[] args) throws IOException {
        Path root = Paths.get(args[0]);
        int rounds = Math.max(1, Integer.parseInt(args[1]));
        List<byte[]> classes;
        try (Stream<Path> files = Files.walk(root)) {
            classes = files.filter(p -> p.toString().endsWith(".class")).sorted().map(AsmReadWrite::read)
                    .collect(Collectors.toList());
        }
        double best = Double.MAX_VALUE;
        int failed = 0;
        long written = 0;
        for (int round = 1; round <= rounds; round++) {
            failed = 0;
            long start = System.nanoTime();
            for (byte[] bytes : classes) {
                try {
                    ClassReader reader = new ClassReader(bytes);
                    ClassWriter writer = new ClassWriter(0);
                    reader.accept(writer, 0);
                    written += writer.toByteArray().length;
                } catch (RuntimeException e) {
                    failed++;  // a class version newer than this ASM knows
                }
            }
            double seconds = (System.nanoTime() - start) / 1e9;
            System.out.printf("asm round %d: %.3f s%n", round, seconds);
            best = Math.min(best, seconds);
        }
        // The copy: the reader handed to the writer, so that ASM copies the
        // pool and every untouched method's bytes as they are.
        double bestCopy = Double.MAX_VALUE;
        int failedCopy = 0;
        for (int round = 1; round <= rounds; round++) {
            failedCopy = 0;
            long start = System.nanoTime();
            for (byte[] bytes : classes) {
                try {
                    ClassReader reader = new ClassReader(bytes);
                    ClassWriter writer = new ClassWriter(reader, 0);
                    reader.accept(writer, 0);
                    written += writer.toByteArray().length;
                } catch (RuntimeException e) {
                    failedCopy++;
                }
            }
            double seconds = (System.nanoTime() - start) / 1e9;
            System.out.printf("asm copy round %d: %.3f s%n", round, seconds);
            bestCopy = Math.min(bestCopy, seconds);
        }
        System.out.printf("asm bytes written: %d%n", written);
        System.out.printf("asm copy classes: %d, failed: %d, best: %.3f s, copy classes/s: %.0f%n", classes.size(),
                failedCopy, bestCopy, classes.size() / bestCopy);
        System.out.printf("asm classes: %d, failed: %d, best: %.3f s, classes/s: %.0f%n", classes.size(), failed, best,
                classes.size() / best);
    }

    private static byte[] read(Path p) {
        try {
            return Files.readAllBytes(p);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
}
