#include "instrumentation/FinallySegmenter.h"

bool FinallySegmenter::createSegments(Zor::Method&, std::vector<unsigned short>&) {
  return false;
}
