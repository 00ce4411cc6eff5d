import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Paths;
import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;

// Runs javac in this JVM and prints how long the JVM had been up when the
// compilation finished ("uptime-ms <n>"), so that the time the JVM and the
// agent take to shut down stays out of the figure. With the system property
// "javac.run.compiles" set to n > 1, the same compilation runs n times in
// this JVM and each later one prints its own time ("compile-ms <n>"): the
// last ones show what the compiler costs once it has warmed up. Last, it
// prints the process's peak resident set ("peak-rss-kib <n>", VmHWM): the
// figure a parent's wait4 gets counts the parent's own memory when the
// child was started with vfork.
public final class JavacRun {
    public static void main(String[] args) {
        JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
        int compiles = Math.max(1, Integer.getInteger("javac.run.compiles", 1));
        int status = javac.run(null, null, null, args);
        System.out.println("uptime-ms " + ManagementFactory.getRuntimeMXBean().getUptime());
        for (int i = 1; i < compiles && status == 0; i++) {
            long start = System.nanoTime();
            status = javac.run(null, null, null, args);
            System.out.println("compile-ms " + (System.nanoTime() - start) / 1_000_000);
        }
        System.out.println("peak-rss-kib " + peakRssKib());
        System.exit(status);
    }

    private static long peakRssKib() {
        try {
            for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
                if (line.startsWith("VmHWM:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        } catch (IOException | NumberFormatException e) {
            // Not Linux: no figure.
        }
        return 0;
    }
}
