package ostrel.test;

/** Target of the typed calls and typed fields of the JVM-layer tests. */
public class Calls implements Runnable {
    public int base;
    public char ch = (char) 0xFFFF;
    public boolean flag = true;
    public static long counter = 7;
    public static String label = "calls";

    public Calls() {
        base = 3;
    }

    public Calls(int base) {
        this.base = base;
    }

    public void run() {
    }

    public boolean isPositive(int v) {
        return v > 0;
    }

    public byte negate(byte b) {
        return (byte) -b;
    }

    public short twice(short s) {
        return (short) (s * 2);
    }

    public char next(char c) {
        return (char) (c + 1);
    }

    public int add(int a, int b) {
        return a + b + base;
    }

    public long mul(long a, long b) {
        return a * b;
    }

    public float half(float f) {
        return f / 2;
    }

    public double mix(double a, int b, long c) {
        return a + b + c;
    }

    public void store(int v) {
        base = v;
    }

    public String greet(String who) {
        return "hello " + who + " " + base;
    }

    public static boolean sNot(boolean b) {
        return !b;
    }

    public static byte sByte(byte b) {
        return (byte) (b - 1);
    }

    public static short sShort(short s) {
        return (short) -s;
    }

    public static char sChar(char c) {
        return Character.toUpperCase(c);
    }

    public static int sInt(int a, int b) {
        return a * b;
    }

    public static long sLong(long v) {
        return v << 33;
    }

    public static float sFloat(float f) {
        return f * 4;
    }

    public static double sDouble(double d) {
        return -d;
    }

    public static void sVoid(long v) {
        counter = v;
    }

    public static String sEcho(String s) {
        return s;
    }

    public static String sNull() {
        return null;
    }

    public static int sLength(String s) {
        return s.length();
    }

    public static int sFirstChar(String s) {
        return s.isEmpty() ? -1 : s.charAt(0);
    }

    public static String sWithNul() {
        return "a\u0000b";
    }

    public static String[] sWords() {
        return new String[] {"one", "two"};
    }

    public static int sFail(String message) {
        throw new IllegalStateException(message);
    }
}
