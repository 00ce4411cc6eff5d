/*
 * Merges the ranges of inserted code that successive passes report for a method and hands the
 * result to its cache. add walks the earlier and the new ranges side by side, relying on both
 * being ordered by start, and rewrites the entry in positions of the newest code. apply flattens
 * an entry into 16-bit words, passes them on and drops it.
 */
#include "instrumentation/InstrumentationSegments.h"

#include <cstdint>
#include <vector>

#include "instrumentation/MethodCache.h"

namespace {

struct Range {
  int32_t start;
  int32_t end;
};

}  // namespace

void InstrumentationSegments::add(const Agent::PMethodInstrumentations& method) {
  // Leaving before operator[] keeps an empty message from creating an entry that size() would
  // count.
  if (method.segments_size() == 0) return;
  Agent::PMethodInstrumentations& entry = methods_[method.name() + method.desc()];
  if (entry.segments_size() == 0) {
    entry = method;
    return;
  }
  // The earlier segments are positions in the code before this pass, the
  // new ones positions after it: each earlier segment moves up by the
  // length of the new code inserted in front of it (shift). New code right
  // in front of an earlier segment joins it.
  std::vector<Range> merged;
  const int k = entry.segments_size();
  int i = 0;
  int32_t shift = 0;
  auto appendNew = [&](const Agent::PInstrumentationSegment& n) {
    merged.push_back({n.start(), n.end()});
    shift += n.end() - n.start();
  };
  for (const Agent::PInstrumentationSegment& n : method.segments()) {
    bool placed = false;
    while (i < k) {
      const Agent::PInstrumentationSegment& o = entry.segments(i);
      if (!merged.empty() && merged.back().end == n.start()) {
        merged.back().end = n.end();
        shift += n.end() - n.start();
        placed = true;
        break;
      }
      const int32_t pos = o.start() + shift;
      // With an earlier [10,14), a new [3,5) goes in first and raises shift to 2, so the earlier
      // one ends up as [12,16).
      if (n.start() < pos) {
        appendNew(n);
        placed = true;
        break;
      }
      // An earlier [10,14) and a new [10,13) become [10,17), and shift grows by 3.
      if (n.start() == pos) {
        merged.push_back({n.start(), n.end() + o.end() - o.start()});
        shift += n.end() - n.start();
        ++i;
        placed = true;
        break;
      }
      if (!merged.empty() && merged.back().end == pos) {
        merged.back().end = o.end() + shift;
      } else {
        merged.push_back({o.start() + shift, o.end() + shift});
      }
      ++i;
    }
    if (!placed) appendNew(n);
  }
  for (; i < k; ++i) {
    const Agent::PInstrumentationSegment& o = entry.segments(i);
    merged.push_back({o.start() + shift, o.end() + shift});
  }
  entry.clear_segments();
  for (const Range& r : merged) {
    Agent::PInstrumentationSegment* s = entry.add_segments();
    s->set_start(r.start);
    s->set_end(r.end);
  }
}

void InstrumentationSegments::apply(const std::string& key, MethodCache& cache) {
  auto it = methods_.find(key);
  if (it == methods_.end()) return;
  const Agent::PMethodInstrumentations& m = it->second;
  // The layout is the count, then start and end of each range: [3,5) and [12,16) give 2, 3, 5, 12,
  // 16.
  std::vector<uint16_t> words;
  words.reserve(1 + 2 * static_cast<size_t>(m.segments_size()));
  words.push_back(static_cast<uint16_t>(m.segments_size()));
  for (const Agent::PInstrumentationSegment& s : m.segments()) {
    words.push_back(static_cast<uint16_t>(s.start()));
    words.push_back(static_cast<uint16_t>(s.end()));
  }
  cache.setInstrumentationSegments(words.data());
  // m refers into this entry, so the erase comes last.
  methods_.erase(it);
}

const Agent::PMethodInstrumentations* InstrumentationSegments::find(const std::string& key) const {
  auto it = methods_.find(key);
  return it != methods_.end() ? &it->second : nullptr;
}
