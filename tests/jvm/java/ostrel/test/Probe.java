package ostrel.test;

/** Runs the Java side of the JVM-layer tests. */
public final class Probe {
    private Probe() {}

    /** Starts a thread with the given name and waits for it to end. */
    public static void runThread(String name) throws InterruptedException {
        Thread t = new Thread(new Runnable() {
            public void run() {
            }
        }, name);
        t.start();
        t.join();
    }
}
