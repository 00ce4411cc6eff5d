import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;

import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassWriter;

// ASM's side of the class-file comparison, driven one round at a time so
// that its rounds alternate with the native library's in the same minutes.
// Usage: AsmReadWrite <classes-folder> [every]: the classes below the folder
// in path order (every Nth of them, as the native bench takes them). Then
// one command a line on standard input:
//   "rewrite"  one round: every class read with ClassReader and decoded in
//              full into a ClassWriter that has no reader to copy from (so
//              every method is re-encoded, frames included), and written
//   "copy"     one round of the copy: the reader passed to the writer, which
//              copies the pool and every untouched method as they are
// each answered by one line "<seconds> <failed>" (failed: classes of a
// version newer than this ASM knows). The first line written, before any
// command, is "classes: N". End of input ends it, after the line
// "asm bytes written: B" (kept so that no work can be left out).
public final class AsmReadWrite {
    private static long written;

    public static void main(String[] args) throws IOException {
        Path root = Paths.get(args[0]);
        int every = args.length > 1 ? Math.max(1, Integer.parseInt(args[1])) : 1;
        List<Path> files;
        try (Stream<Path> walk = Files.walk(root)) {
            files = walk.filter(p -> p.toString().endsWith(".class")).sorted().collect(Collectors.toList());
        }
        List<byte[]> classes = new ArrayList<>();
        for (int i = 0; i < files.size(); i += every) {
            classes.add(read(files.get(i)));
        }
        System.out.println("classes: " + classes.size());
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String command; (command = in.readLine()) != null;) {
            boolean copy = command.trim().equals("copy");
            long start = System.nanoTime();
            int failed = round(classes, copy);
            double seconds = (System.nanoTime() - start) / 1e9;
            System.out.printf("%.6f %d%n", seconds, failed);
            System.out.flush();
        }
        System.out.printf("asm bytes written: %d%n", written);
    }

    private static int round(List<byte[]> classes, boolean copy) {
        int failed = 0;
        for (byte[] bytes : classes) {
            try {
                ClassReader reader = new ClassReader(bytes);
                ClassWriter writer = copy ? new ClassWriter(reader, 0) : new ClassWriter(0);
                reader.accept(writer, 0);
                written += writer.toByteArray().length;
            } catch (RuntimeException e) {
                failed++;
            }
        }
        return failed;
    }

    private static byte[] read(Path p) {
        try {
            return Files.readAllBytes(p);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
}
