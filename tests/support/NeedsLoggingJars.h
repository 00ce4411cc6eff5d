#pragma once

// The tests that run the logging frameworks Debian ships need their jars
// (scripts/setup); CMake looked for them and names those missing in
// OSTREL_LOGGING_MISSING. Without them the test is skipped.

#include <gtest/gtest.h>

#include <string>

#define OSTREL_NEEDS_LOGGING_JARS()                                                                \
  do {                                                                                             \
    if (std::string(OSTREL_LOGGING_MISSING).size() > 0)                                            \
      GTEST_SKIP() << "Debian's logging jars are missing (scripts/setup):" OSTREL_LOGGING_MISSING; \
  } while (0)
