import java.util.function.Function;
import java.util.function.Supplier;

public class FuzzSeedIndy {
    interface Shape {}

    record Point(int x, int y) implements Shape {}

    static String concat(String a, int b, double c) {
        return a + b + c;
    }

    static Function<Integer, Integer> adder(int n) {
        Supplier<String> s = FuzzSeedIndy::name;
        return x -> x + n + s.get().length();
    }

    static String name() {
        return "indy";
    }
}
