// A `new` whose object stays uninitialized across a branch: the frames at
// both targets name the `new` by its offset, where the code's first label
// stands too.
public class FuzzSeedNew {
  static StringBuilder pick(boolean c) {
    return new StringBuilder(c ? "a" : "b");
  }

  Object nested(int k) {
    return new java.util.ArrayList<Object>(k > 0 ? new java.util.HashSet<Object>(k) : null);
  }
}
