package ostrel.test;

import java.io.PrintWriter;

/** Reads and writes the fields the agent adds to java.lang.Thread, from Java. */
public final class AgentFields {
    private AgentFields() {}

    /** The current thread's report suppression flag; false when the field is missing. */
    public static boolean reportsSuppressed() {
        try {
            return Thread.class.getField("pRET$").getBoolean(Thread.currentThread());
        } catch (Throwable t) {
            return false;
        }
    }

    /** Runs a thread that sets its four transformation counters, and waits for its end. */
    public static void runCountingThread(String name, final long trans, final long trans3rd, final int inFilter,
                                         final int classes) throws InterruptedException {
        Thread t = new Thread(new Runnable() {
            public void run() {
                try {
                    Thread self = Thread.currentThread();
                    Thread.class.getField("tSA$").setLong(self, trans);
                    Thread.class.getField("tSA3rd$").setLong(self, trans3rd);
                    Thread.class.getField("cIF$").setInt(self, inFilter);
                    Thread.class.getField("tC$").setInt(self, classes);
                } catch (Throwable e) {
                    throw new IllegalStateException(e);
                }
            }
        }, name);
        t.start();
        t.join();
    }

    /** A loader that notes, on each class request, whether the thread's reports were suppressed. */
    public static final class RecordingLoader extends ClassLoader {
        public volatile int requests;
        public volatile boolean suppressedSeen;

        public RecordingLoader() {
            super(AgentFields.class.getClassLoader());
        }

        @Override
        protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            requests++;
            suppressedSeen = reportsSuppressed();
            return super.loadClass(name, resolve);
        }
    }

    /** A throwable whose trace cannot be printed. */
    public static final class Unprintable extends RuntimeException {
        public Unprintable() {
            super("unprintable");
        }

        @Override
        public void printStackTrace(PrintWriter writer) {
            throw new IllegalStateException("no trace today");
        }
    }
}
