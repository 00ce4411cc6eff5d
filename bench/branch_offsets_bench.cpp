// Times the branch-offset calculation on drafts of growing size, where every
// jump crosses most of the others (the shape that made the earlier
// span-set calculation quadratic), and prints one line per size:
//   "refs=N mode=M passes=P ms=T"
//
// Usage: branch_offsets_bench [largest-reference-count]   (default 400000)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "classfile/LabelsRefCalculator.h"

namespace {

// A draft of n 3-byte jumps after a 4-byte start: even ones forward to the
// end, odd ones back to the start, every third a conditional, and a small
// tableswitch (1 + padding + 16 bytes) every 50th.
void fill(RUD::LabelsRefCalculator& calc, int n) {
  calc.clear();
  const RUD::LabelId start(1), end(2);
  calc.addLabel(start, 0);
  int32_t at = 4;
  for (int i = 0; i < n; ++i) {
    if (i % 50 == 0) {
      calc.addSwitch(at + 1);
      const int32_t field = at + 1 + RUD::LabelsRefCalculator::padding(at + 1);
      calc.addReference(field, field - at, end, RUD::LabelRef::Long);
      calc.addReference(field + 12, field + 12 - at, start, RUD::LabelRef::Long);
      at = field + 16;
      continue;
    }
    const RUD::LabelRef::Type type = i % 3 == 0 ? RUD::LabelRef::Invertible : RUD::LabelRef::Widenable;
    calc.addReference(at + 1, 1, i % 2 == 0 ? end : start, type);
    at += 3;
  }
  calc.addLabel(end, at);
}

}  // namespace

int main(int argc, char** argv) {
  const int largest = argc > 1 ? std::atoi(argv[1]) : 400000;
  for (int n = 1000; n <= largest; n *= 4) {
    for (auto mode : {RUD::LabelsRefCalculator::Exact, RUD::LabelsRefCalculator::Fast}) {
      RUD::LabelsRefCalculator calc;
      fill(calc, n);
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = calc.calculate(mode);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::printf("refs=%d mode=%s passes=%d ms=%.2f%s\n", n,
                  mode == RUD::LabelsRefCalculator::Exact ? "exact" : "fast", calc.passes(), ms,
                  ok ? "" : " (refused)");
    }
  }
  return 0;
}
