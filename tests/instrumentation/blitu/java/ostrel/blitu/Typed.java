package ostrel.blitu;

import java.util.List;

// A generic method compiled with local-variable tables: its first argument
// has an entry in both tables, its second argument and its locals in the
// LocalVariableTable only. Nothing in it gets code inserted.
public class Typed {
  static <T> int countFrom(List<T> items, int from) {
    int n = 0;
    for (int i = from; i < items.size(); i++) {
      n++;
    }
    return n;
  }
}
