package ostrel.blitu;

// Methods the recording-location search finds instructions in. Searched is
// the class as its application compiled it; SearchedProbed holds the same
// straight-line code with calls another agent would have added
// (Thread.yield(), never made here), so its instructions stand at other
// indexes. Sink is the application's own class: the calls into it are the
// anchors of the search.
public class Searched {
    static long mixed(int a, long b, String s) {
        int c = a * 3 + Sink.take(a);
        long d = b + 123456789012L;
        String t = s + "-" + c;
        Sink.note(t);
        double r = 2.5 * c;
        Sink.total += c;
        Sink.note("again");
        int[] arr = new int[c & 7];
        Object o = t;
        String u = (String) o;
        Sink.take(u.length());
        float f = 1.5f * a;
        return d + (long) r + arr.length + Sink.take(7) + (long) f + a + c;
    }

    static int branching(int n, Object x) {
        int sum = 0;
        for (int i = 0; i < n; i++) {
            switch (i % 4) {
                case 0:
                    sum += Sink.take(i);
                    break;
                case 1:
                    sum -= i;
                    break;
                default:
                    sum ^= 0x7FFFFFFF;
            }
        }
        if (x instanceof String) sum += ((String) x).length();
        long[][] grid = new long[2][n];
        return sum + grid.length + Runnable.class.getName().length();
    }
}

class SearchedProbed {
    static long mixed(int a, long b, String s) {
        Thread.yield();
        int c = a * 3 + Sink.take(a);
        long d = b + 123456789012L;
        Thread.yield();
        String t = s + "-" + c;
        Sink.note(t);
        Thread.yield();
        double r = 2.5 * c;
        Sink.total += c;
        Sink.note("again");
        Thread.yield();
        Thread.yield();
        int[] arr = new int[c & 7];
        Object o = t;
        String u = (String) o;
        Sink.take(u.length());
        float f = 1.5f * a;
        Thread.yield();
        return d + (long) r + arr.length + Sink.take(7) + (long) f + a + c;
    }
}

class Sink {
    static int total;

    static int take(int v) {
        return v;
    }

    static void note(String s) {}
}
