package java.lang.management;

// A stand-in for the JDK's factory, patched into java.management by suite
// JvmFactsBroken: the class is there, but its static initializer fails, so
// nothing can bind its getters.
public class ManagementFactory {
    static {
        if (Boolean.TRUE) {
            throw new IllegalStateException("stand-in factory");
        }
    }

    public static MemoryMXBean getMemoryMXBean() {
        return null;
    }

    public static RuntimeMXBean getRuntimeMXBean() {
        return null;
    }

    public static ClassLoadingMXBean getClassLoadingMXBean() {
        return null;
    }

    public static CompilationMXBean getCompilationMXBean() {
        return null;
    }

    public static OperatingSystemMXBean getOperatingSystemMXBean() {
        return null;
    }
}
