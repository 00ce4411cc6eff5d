package ostrel.verify;

// Receives the calls that the verifier runs insert. It uses no other class,
// so that rewritten JDK classes can call it while anything is loading.
public final class Probe {
    private static volatile int entries;
    private static volatile int thrown;

    private Probe() {}

    public static void enter() {
        entries++;
    }

    public static void thrown(Throwable t) {
        thrown++;
    }

    // Marks where the verify agent makes a method long; answers 0.
    public static int grow() {
        return 0;
    }

    public static String summary() {
        return "probe entries>0=" + (entries > 0) + " thrown>0=" + (thrown > 0);
    }
}
