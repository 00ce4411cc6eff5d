package ostrel.test;

import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;
import java.util.List;

/**
 * Exception tables next to every kind of data that HotSpot keeps after a
 * method's tables: checked exceptions, parameter names (compiled with
 * -parameters), generic signatures and the four kinds of annotations.
 */
public class Handlers {
    @Retention(RetentionPolicy.RUNTIME)
    public @interface Mark {
        String value() default "m";
    }

    @Retention(RetentionPolicy.RUNTIME)
    @Target(ElementType.TYPE_USE)
    public @interface Typed {}

    public static int none(int x) {
        return x + 1;
    }

    public static int plain(int x) {
        try {
            return 10 / x;
        } catch (ArithmeticException e) {
            return -1;
        }
    }

    public static int checked(String s) throws java.io.IOException {
        try {
            try {
                return Integer.parseInt(s);
            } catch (NumberFormatException e) {
                throw new java.io.IOException(e);
            }
        } finally {
            s = null;
        }
    }

    public static <T> T generic(List<T> list) {
        try {
            return list.get(0);
        } catch (IndexOutOfBoundsException | NullPointerException e) {
            return null;
        }
    }

    @Mark
    public int annotated(int a) {
        try {
            return a / (a - a);
        } catch (RuntimeException e) {
            return 1;
        }
    }

    public int parameterAnnotated(@Mark int a) {
        synchronized (this) {
            return a + 1;
        }
    }

    public @Typed String typeAnnotated(Object o) {
        try {
            return o.toString();
        } catch (Exception e) {
            return "";
        }
    }

    @Mark("all")
    public <T extends Comparable<T>> int everything(@Mark T a, @Typed T b) throws Exception, Error {
        try {
            return a.compareTo(b);
        } catch (ClassCastException e) {
            throw new Exception(e);
        } finally {
            a = null;
        }
    }
}
