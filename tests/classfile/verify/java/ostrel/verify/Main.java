package ostrel.verify;

import java.math.BigDecimal;
import java.math.BigInteger;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentSkipListMap;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.IntBinaryOperator;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.IntStream;

// Runs code shapes whose frames and handlers the writer must carry over:
// constructors, nested handlers, finally blocks, synchronized blocks, switches
// of every kind, wide locals, lambdas; and JDK code loaded after start-up
// (streams, regular expressions, big numbers, concurrent maps). Each line it
// prints must be the same with and without the rewriting agent.
public class Main {
    enum Color { RED, GREEN, BLUE }

    static class Shape {
        final String name;
        final double area;

        Shape(String name, double w, double h) {
            this(name, w * h);
        }

        Shape(String name, double area) {
            super();
            if (area < 0) {
                throw new IllegalArgumentException("negative area " + area);
            }
            this.name = name;
            this.area = area;
        }
    }

    static class Circle extends Shape {
        Circle(double r) {
            super(r > 0 ? "circle" : "point", Math.PI * r * r);
        }
    }

    interface Greeter {
        default String greet(String who) {
            return "hello " + who;
        }
    }

    static final Object LOCK = new Object();
    static int counter;

    static int nestedHandlers(int k) {
        int result = 0;
        for (int i = 0; i < k; i++) {
            try {
                try {
                    if (i % 3 == 0) {
                        throw new IllegalStateException("three " + i);
                    }
                    if (i % 5 == 0) {
                        throw new ArithmeticException("five " + i);
                    }
                    result += i;
                } catch (IllegalStateException e) {
                    result += 100;
                    if (i % 2 == 0) {
                        throw new RuntimeException(e);
                    }
                } finally {
                    result += 1;
                }
            } catch (RuntimeException e) {
                result += 1000;
            }
        }
        return result;
    }

    static int synchronizedSum(int[] values) {
        int sum = 0;
        synchronized (LOCK) {
            for (int v : values) {
                sum += v;
                counter++;
            }
        }
        return sum;
    }

    static String switches(int i, String s, Color c) {
        String a;
        switch (i) {
            case 1: a = "one"; break;
            case 2: a = "two"; break;
            case 3: a = "three"; break;
            default: a = "many";
        }
        String b;
        switch (i * 1000) {
            case -5000: b = "minus"; break;
            case 1000: b = "thousand"; break;
            case 1000000: b = "million"; break;
            default: b = "other";
        }
        String d;
        switch (s) {
            case "alpha": d = "A"; break;
            case "beta": d = "B"; break;
            default: d = "?";
        }
        String e;
        switch (c) {
            case RED: e = "r"; break;
            case GREEN: e = "g"; break;
            default: e = "b";
        }
        return a + "/" + b + "/" + d + "/" + e;
    }

    static long wideLocals(long seed) {
        long a = seed, b = a * 3, c = b ^ 0x5DEECE66DL;
        double x = 1.5, y = x * c, z = y / 7;
        float f = 2.5f;
        int i0 = 1, i1 = 2, i2 = 3, i3 = 4, i4 = 5, i5 = 6, i6 = 7, i7 = 8;
        for (int k = 0; k < 10; k++) {
            a += b + k;
            b ^= c >>> (k + 1);
            c -= (long) (z * k) + i0 + i1 + i2 + i3 + i4 + i5 + i6 + i7;
            f *= 1.25f;
        }
        return a + b + c + (long) f;
    }

    static String throwing(String text) {
        try {
            return "parsed " + Integer.parseInt(text);
        } catch (NumberFormatException e) {
            return "not a number: " + text;
        }
    }

    // The frames at both branch targets name the StringBuilder's `new`, whose
    // object is not constructed yet.
    static StringBuilder pick(boolean c) {
        return new StringBuilder(c ? "a" : "b");
    }

    public static void main(String[] args) {
        List<String> out = new ArrayList<>();
        out.add("nested " + nestedHandlers(40));
        out.add("sync " + synchronizedSum(new int[] {3, 4, 5, 6}) + " " + counter);
        for (int i = 0; i < 4; i++) {
            out.add("switch " + switches(i, i % 2 == 0 ? "alpha" : "gamma", Color.values()[i % 3]));
        }
        out.add("wide " + wideLocals(42));
        out.add("pick " + pick(true) + pick(false));
        out.add(throwing("123"));
        out.add(throwing("x12"));
        Shape s = new Circle(2);
        out.add("shape " + s.name + " " + Math.round(s.area * 1000));
        try {
            new Shape("bad", -1, 2);
        } catch (IllegalArgumentException e) {
            out.add("refused " + e.getMessage());
        }
        out.add(new Greeter() {}.greet("verifier"));
        IntBinaryOperator mul = (p, q) -> p * q;
        out.add("lambda " + mul.applyAsInt(6, 7));
        out.add("stream " + IntStream.rangeClosed(1, 20).filter(v -> v % 3 != 0).mapToObj(Integer::toString)
                .collect(Collectors.joining(",")));
        Matcher m = Pattern.compile("(\\w+)@(\\w+)\\.com").matcher("mail bob@example.com now");
        out.add("regex " + (m.find() ? m.group(1) + " at " + m.group(2) : "none"));
        out.add("bigint " + BigInteger.valueOf(3).pow(80).mod(BigInteger.valueOf(1000003)));
        out.add("bigdec " + new BigDecimal("10").divide(new BigDecimal("3"), 12, BigDecimal.ROUND_HALF_UP));
        Map<String, Integer> skip = new ConcurrentSkipListMap<>();
        for (String w : "the quick brown fox jumps over the lazy dog".split(" ")) {
            skip.merge(w, 1, Integer::sum);
        }
        out.add("skiplist " + skip);
        AtomicLong total = new AtomicLong();
        IntStream.range(0, 1000).parallel().forEach(total::addAndGet);
        out.add("parallel " + total.get());
        out.add("treemap " + new TreeMap<>(skip).descendingMap().firstKey());
        out.add("far " + Far.run());
        out.add("big " + Big.compute(5000) + " " + Big.compute(17) + " " + Big.nearLimit(3000));
        for (String line : out) {
            System.out.println(line);
        }
        System.out.println(Probe.summary());
    }
}
