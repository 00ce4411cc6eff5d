package ostrel.blitu;

// Methods in the shapes javac gives to try/catch/finally, switches, throws
// and calls: the bytecode scanners' fixtures, rewritten by the capture
// engine's chain in the tests.
public class Shapes {
  private int count;
  private static final String NAME = "shapes";

  public Shapes(int start) {
    count = start;
  }

  static int unreadCatch(String s) {
    try {
      return Integer.parseInt(s);
    } catch (NumberFormatException e) {
      return -1;
    }
  }

  static int readCatch(String s) {
    try {
      return Integer.parseInt(s);
    } catch (NumberFormatException e) {
      return e.getMessage().length();
    }
  }

  static String withFinally(String s) {
    StringBuilder b = new StringBuilder();
    try {
      b.append(s.trim());
    } finally {
      b.append('!');
    }
    return b.toString();
  }

  static int nestedFinally(int a) {
    int r = 0;
    try {
      try {
        r = 10 / a;
      } finally {
        r++;
      }
    } finally {
      r += 2;
    }
    return r;
  }

  static int finallyInFinally(int a) {
    int r = a;
    try {
      r = 100 / a;
    } finally {
      try {
        r += 100 / (a - 1);
      } finally {
        r++;
      }
    }
    return r;
  }

  static int switches(int k, String key) {
    int r;
    switch (k) {
      case 0: r = 5; break;
      case 1: r = 7; break;
      case 2: r = 11; break;
      default: r = 0;
    }
    switch (k * 1000) {
      case 1000: r += 1; break;
      case 50000: r += 2; break;
      default: r += 3;
    }
    if (key.equals(NAME)) r *= 2;
    return r;
  }

  static void thrower(int k) {
    if (k < 0) throw new IllegalArgumentException("negative " + k);
    if (k == 0) throw new IllegalStateException();
  }

  long mixed(long a, double d, int[] values) {
    long sum = a;
    for (int i = 0; i < values.length; i++) {
      sum += values[i] * (long) d;
      count++;
    }
    Object lock = this;
    synchronized (lock) {
      sum += count;
    }
    return sum;
  }

  static double constants() {
    double x = 1.5e300;
    float f = 2.25f;
    long big = 1234567890123L;
    return x + f + big + NAME.length();
  }

  int calls(String s) {
    int total = 0;
    for (String part : s.split(",")) {
      total += unreadCatch(part);
      total += readCatch(part.trim());
    }
    try {
      thrower(total);
    } catch (IllegalArgumentException | IllegalStateException e) {
      total = -total;
    }
    return total + withFinally(s).length();
  }
}
