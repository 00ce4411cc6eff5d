// A small library with known symbols for the ELF reader's tests. Built with
// -fno-toplevel-reorder so that its functions lie in source order.
#include <cstdio>

#define PROBE_EXPORT extern "C" __attribute__((visibility("default"), noinline))

PROBE_EXPORT int probe_exported(int x) {
  return x + 1;
}

// Hidden: kept in .symtab only, not exported through .dynsym.
extern "C" __attribute__((visibility("hidden"), noinline, used)) int probe_hidden(int x) {
  return x * 3;
}

// Calls an imported function, so that "puts" is an undefined entry.
PROBE_EXPORT int probe_calls_puts() {
  return puts("probe");
}

class __attribute__((visibility("default"))) ProbeKlass {
 public:
  static int compute(int x);
  static int computeTwice(int x);
};

__attribute__((noinline)) int ProbeKlass::compute(int x) {
  return x * 7 + 1;
}
__attribute__((noinline)) int ProbeKlass::computeTwice(int x) {
  return compute(compute(x));
}

// Two functions whose names share "probe_dup", with two others between them.
PROBE_EXPORT int probe_dup_first(int x) {
  return x - 1;
}
PROBE_EXPORT int probe_between_one(int x) {
  return x - 2;
}
PROBE_EXPORT int probe_between_two(int x) {
  return x - 3;
}
PROBE_EXPORT int probe_dup_second(int x) {
  return x - 4;
}
PROBE_EXPORT int probe_last(int x) {
  return x - 5;
}
