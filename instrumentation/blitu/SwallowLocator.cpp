#include "instrumentation/blitu/SwallowLocator.h"

bool SwallowLocator::createLocations(Zor::Method&, std::vector<unsigned short>&) {
  return false;
}
