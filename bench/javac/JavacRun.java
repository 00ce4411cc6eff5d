import java.lang.management.ManagementFactory;
import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;

// Runs javac in this JVM and prints how long the JVM had been up when the
// compilation finished ("uptime-ms <n>"), so that the time the JVM and the
// agent take to shut down stays out of the figure.
public final class JavacRun {
    public static void main(String[] args) {
        JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
        int status = javac.run(null, null, null, args);
        System.out.println("uptime-ms " + ManagementFactory.getRuntimeMXBean().getUptime());
        System.exit(status);
    }
}
