package ostrel.graph;

import java.util.UUID;
import java.util.function.Supplier;

/**
 * Shapes of objects, locals and frames for the snapshot encoders. Compiled
 * with -g, so every method carries its local-variable table. Each case ends
 * in capture(), which the test registers: it records the calling thread as
 * a hit while the case's locals are live.
 */
public class Graph {
    static native void capture();

    public static class Node {
        Node self;
        Object other;
    }

    public static class Base {
        int x = 1;
    }

    public static class Sub extends Base {
        static int shared = 3;
        int x = 2;
        char euro = '\u20ac';
    }

    /** Kept out of the snapshot by the test's class filter. */
    public static class Banned {
        int secret = 7;

        static void call() {
            int hidden = 1;
            capture();
        }
    }

    public static class Chain {
        Chain next;
    }

    public static void selfReference() {
        Node node = new Node();
        node.self = node;
        capture();
    }

    public static void fieldThenLocal() {
        Node holder = new Node();
        holder.other = new Object();
        Object same = holder.other;
        capture();
    }

    public static void twoObjects() {
        Object first = new Object();
        Object second = null;
        capture();
    }

    public static void banned() {
        Banned hidden = new Banned();
        capture();
    }

    public static void chain(int length) {
        Chain head = new Chain();
        Chain at = head;
        for (int i = 1; i < length; i++) {
            at.next = new Chain();
            at = at.next;
        }
        at = null;
        capture();
    }

    public static void fields() {
        Sub sub = new Sub();
        Throwable thrown = new IllegalStateException("detail");
        Object[] thirty = new Object[30];
        for (int i = 0; i < thirty.length; i++) thirty[i] = Integer.valueOf(i);
        Object[] empty = new Object[0];
        capture();
    }

    public static void primitives() {
        boolean flag = true;
        char letter = 'A';
        long minusOne = -1L;
        Object nothing = null;
        String text = "text";
        capture();
    }

    public static void fiveLocals() {
        int a = 1;
        int b = 2;
        int c = 3;
        int d = 4;
        int e = 5;
        capture();
    }

    public static void noLocals() {
        capture();
    }

    public static void synthetic() {
        Supplier<String> body = () -> {
            capture();
            return "";
        };
        body.get();
    }

    public static void deep(int depth) {
        if (depth > 1) {
            deep(depth - 1);
        } else {
            capture();
        }
    }

    public static void bannedFrame() {
        Banned.call();
    }

    public static void outside() {
        Outside.call();
    }

    public static void wellKnown() {
        Integer minusFive = Integer.valueOf(-5);
        Short threeHundred = Short.valueOf((short) 300);
        int[] hundred = new int[100];
        for (int i = 0; i < hundred.length; i++) hundred[i] = i * 3;
        byte[] noBytes = new byte[0];
        boolean[] flags = {true, false};
        UUID zeros = new UUID(0L, 0L);
        ClassLoader loader = Graph.class.getClassLoader() != null ? Graph.class.getClassLoader()
                                                                   : ClassLoader.getSystemClassLoader();
        Class<?> unnamed = Unnamed.class;
        Class<?> named = Named.class;
        named.getName();
        capture();
    }

    /** Never asked for its name. */
    public static class Unnamed {
    }

    public static class Named {
    }
}
