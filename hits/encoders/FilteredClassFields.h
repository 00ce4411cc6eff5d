#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

// Instance fields the snapshot never writes: by class and name (filtered
// or ignored), or by name and descriptor in every class. Filled once at
// start-up, before any class can produce a hit, and only read afterwards by
// every encoding thread.
class FilteredClassFields {
 public:
  // The built-in entries: the constant-pool handle of the old reflection
  // ConstantPool, Groovy's per-object MetaClass, and Throwable's backtrace
  // (the JVM's own frame data, opaque and large).
  static void initialize();

  static void addClassFilter(const std::string& className, const std::string& fieldName);
  static void addGlobalFilter(const std::string& fieldName, const std::string& descriptor);
  static void addClassIgnore(const std::string& className, const std::string& fieldName);

  // classHash: the universal hash of the declaring class's internal name.
  static bool shouldFilterField(long long classHash, const std::string& name, const std::string& descriptor);
  static bool shouldIgnoreField(long long classHash, const std::string& name);

  // Tests: empties the tables.
  static void clearForTests();

 private:
  static std::map<long long, std::set<std::string>> _classFilter;
  static std::map<long long, std::set<std::string>> _classIgnore;
  static std::set<std::pair<std::string, std::string>> _globalFilter;
};
