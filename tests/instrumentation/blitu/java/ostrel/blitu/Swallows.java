package ostrel.blitu;

// Catch handlers that look at their exception and handlers that ignore it:
// the swallowed-exception scan's fixtures.
public class Swallows {
  static int ignored(String s) {
    try {
      return Integer.parseInt(s);
    } catch (NumberFormatException e) {
      return -1;
    }
  }

  static int looked(String s) {
    try {
      return Integer.parseInt(s);
    } catch (NumberFormatException e) {
      return e.getMessage().length();
    }
  }

  // The variable is read late in its handler, after other locals.
  static int lookedLate(String s) {
    int r = 0;
    try {
      r = Integer.parseInt(s);
    } catch (NumberFormatException e) {
      int k = s.length();
      String t = s.trim();
      r = k + t.length() + e.hashCode();
    }
    return r;
  }

  static String onlyFinally(String s) {
    StringBuilder b = new StringBuilder();
    try {
      b.append(s.trim());
    } finally {
      b.append('!');
    }
    return b.toString();
  }

  // Two typed handlers, the first reading and the second ignoring, inside
  // a finally.
  static int mixed(String s, int k) {
    int r = 0;
    try {
      if (k < 0) throw new IllegalStateException("k");
      r = Integer.parseInt(s) / k;
    } catch (IllegalStateException e) {
      r = e.getMessage().length();
    } catch (ArithmeticException e) {
      r = -2;
    } finally {
      r++;
    }
    return r;
  }

  // One handler for two types: two table entries, one location.
  static int multi(String s) {
    try {
      return Integer.parseInt(s.trim());
    } catch (IllegalArgumentException | NullPointerException e) {
      return 0;
    }
  }

  static int none(int a) {
    return a * 2;
  }
}
