package ostrel.verify;

// Conditional branches whose targets the verify agent moves out of a 2-byte
// offset's reach: it inserts 33,000 nops before every call of Probe.grow().
// Forward and backward, for each kind of test (a value against zero, two
// ints, two references, a reference against null), with a two-slot local,
// with operands beneath the compared ones and with objects not yet
// constructed on the stack. Each method answers the same with the agent.
final class Far {
    static final class Box {
        final int value;

        Box(int value) {
            this.value = value;
        }
    }

    private Far() {}

    static int zeroForward(int a) {
        int r = 1;
        if (a > 0) {
            r = a * 2 + Probe.grow();
        }
        return r;
    }

    static int zeroBackward(int k) {
        int r = 0;
        do {
            r += k + Probe.grow();
            k--;
        } while (k > 0);
        return r;
    }

    static long intsForward(int a, int b) {
        long wide = 7L * a;
        if (a < b) {
            wide += b + Probe.grow();
        }
        return wide;
    }

    static long intsBackward(int n) {
        int i = 0;
        long sum = 0;
        do {
            sum += i + Probe.grow();
            i++;
        } while (i < n);
        return sum;
    }

    static String refsForward(String a, String b) {
        return "x" + (a == b ? 10 + Probe.grow() : 20);
    }

    static int refsBackward(Object[] chain, Object end) {
        int steps = 0;
        Object o = chain[0];
        do {
            steps += 1 + Probe.grow();
            o = chain[steps];
        } while (o != end);
        return steps;
    }

    static int nullForward(String s, double scale) {
        int r = -1;
        if (s != null) {
            r = (int) (s.length() * scale) + Probe.grow();
        }
        return r;
    }

    static int nullBackward(Object[] chain) {
        int steps = 0;
        Object o;
        do {
            o = chain[steps];
            steps += 1 + Probe.grow();
        } while (o != null);
        return steps;
    }

    static int unconstructed(int a) {
        return new Box(a > 0 ? a + Probe.grow() : -a).value;
    }

    static String run() {
        String same = "s";
        Object end = new Object();
        Object[] chain = {"a", "b", end, "c"};
        Object[] nulls = {"a", "b", null};
        return zeroForward(5) + " " + zeroForward(-2) + " " + zeroBackward(4) + " " + intsForward(2, 9) + " "
                + intsForward(9, 2) + " " + intsBackward(5) + " " + refsForward(same, same) + " "
                + refsForward(same, "t") + " " + refsBackward(chain, end) + " " + nullForward("four", 2.5) + " "
                + nullForward(null, 1) + " " + nullBackward(nulls) + " " + unconstructed(6) + " "
                + unconstructed(-6);
    }
}
