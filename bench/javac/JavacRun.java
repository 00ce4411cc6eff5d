import java.io.IOException;
import java.lang.management.ManagementFactory;
import javax.management.ObjectName;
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
// child was started with vfork. With "javac.run.memory" set, it then prints
// where the memory lies at the end: the JVM's native memory summary between
// "nmt-begin" and "nmt-end" (the JVM must run with
// -XX:NativeMemoryTracking=summary) and the resident set's anonymous and
// file-backed parts ("rss-anon-kib <n>", "rss-file-kib <n>").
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
        long peak = statusKib("VmHWM:");
        if (Boolean.getBoolean("javac.run.memory")) printMemory();
        if (Boolean.getBoolean("javac.run.threads")) printThreads();
        System.out.println("peak-rss-kib " + peak);
        System.exit(status);
    }

    private static void printMemory() {
        System.out.println("rss-anon-kib " + statusKib("RssAnon:"));
        System.out.println("rss-file-kib " + statusKib("RssFile:"));
        String smaps = System.getProperty("javac.run.smaps");
        if (smaps != null) {
            try {
                Files.write(Paths.get(smaps), Files.readAllBytes(Paths.get("/proc/self/smaps")));
            } catch (IOException e) {
                System.out.println("smaps-failed " + e);
            }
        }
        try {
            Object summary = ManagementFactory.getPlatformMBeanServer().invoke(
                    new ObjectName("com.sun.management:type=DiagnosticCommand"), "vmNativeMemory",
                    new Object[] {new String[] {"summary"}}, new String[] {String[].class.getName()});
            System.out.println("nmt-begin");
            System.out.println(summary);
            System.out.println("nmt-end");
        } catch (Exception e) {
            System.out.println("nmt-failed " + e);
        }
    }

    // Every live thread's CPU time so far, user and system, from the kernel's
    // per-thread accounts ("thread-cpu-ms <ms> <name>"): the JVM names the
    // threads it starts (compiler, GC, VM threads); the launcher's threads
    // and native threads started by an agent keep the process's name.
    private static void printThreads() {
        long tick = 10; // ms a clock tick: USER_HZ is 100 on Linux
        try (java.util.stream.Stream<java.nio.file.Path> tasks = Files.list(Paths.get("/proc/self/task"))) {
            for (java.nio.file.Path task : (Iterable<java.nio.file.Path>) tasks::iterator) {
                String stat = new String(Files.readAllBytes(task.resolve("stat")));
                int close = stat.lastIndexOf(')');
                String name = stat.substring(stat.indexOf('(') + 1, close);
                String[] fields = stat.substring(close + 2).split(" ");
                // After the name: state is field 0; utime 11, stime 12.
                long ms = (Long.parseLong(fields[11]) + Long.parseLong(fields[12])) * tick;
                System.out.println("thread-cpu-ms " + ms + " " + task.getFileName() + " " + name);
            }
        } catch (IOException | RuntimeException e) {
            System.out.println("threads-failed " + e);
        }
    }

    private static long statusKib(String key) {
        try {
            for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
                if (line.startsWith(key)) return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        } catch (IOException | NumberFormatException e) {
            // Not Linux: no figure.
        }
        return 0;
    }
}
