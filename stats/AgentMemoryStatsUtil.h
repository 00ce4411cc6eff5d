#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Agent {
class PMemoryStats;
}
namespace Zor {
class Context;
}
class JvmFacts;

// The JVM's memory, memory pools, class loading and garbage collection, read
// afresh on every call: as memory statistics, as the one-line texts of the
// diagnostics log, and as the raw collector text. No state; any thread.
//
// The pool text and the collector text come from the agent's Java side
// (one entry per pool or collector, separated by "@", fields by "|"); each
// function taking a context reads the JVM through it, and its twin taking
// JvmFacts reads the given facts.
class AgentMemoryStatsUtil {
 public:
  // The pools, then the heap and non-heap figures. Opens an execution scope
  // first: a null context attaches the calling native thread.
  static void logVMMemory(Agent::PMemoryStats& stats, Zor::Context* ctx);
  static void logVMMemory(Agent::PMemoryStats& stats, JvmFacts& facts);
  // The pools only: one per well-formed entry, up to the first entry
  // without six fields.
  static void logMemoryPools(Zor::Context* ctx, Agent::PMemoryStats& stats);
  static void logMemoryPools(JvmFacts& facts, Agent::PMemoryStats& stats);
  // "heap: U:.., M:.., C:.., I:..; non-heap: U:.., M:.., C:.., I:.."; empty
  // when the memory bean or a usage is missing.
  static std::string getJvmMemorySummaryString(Zor::Context* ctx);
  static std::string getJvmMemorySummaryString(JvmFacts& facts);
  // The Java side's texts as given; empty on failure.
  static std::string getMemoryPoolsString(Zor::Context* ctx);
  static std::string getMemoryPoolsString(JvmFacts& facts);
  static std::string getGCDataString(Zor::Context* ctx);
  static std::string getGCDataString(JvmFacts& facts);
  // "L: .., TL: .., U: .."; empty when the class-loading bean is missing.
  static std::string getClassLoadingString(Zor::Context* ctx);
  static std::string getClassLoadingString(JvmFacts& facts);

  // Calls use with the fields of each collector entry of a collector text
  // that has four of them; an entry with another number of fields is
  // logged as a warning, badEntryText followed by the entry.
  static void forEachCollector(const std::string& text, const std::string& badEntryText,
                               const std::function<void(const std::vector<std::string>& fields)>& use);
};
