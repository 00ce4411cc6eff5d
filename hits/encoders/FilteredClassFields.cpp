/*
 * Keeps three tables of fields to leave out of snapshots and answers lookups on them. Two are
 * keyed by the hash of the declaring class's name, the third by field name and descriptor for any
 * class. The tables have no lock, so filling them must be over before threads start to look fields
 * up.
 */
#include "hits/encoders/FilteredClassFields.h"

#include "instrumentation/ClassCache.h"

std::map<long long, std::set<std::string>> FilteredClassFields::_classFilter;
std::map<long long, std::set<std::string>> FilteredClassFields::_classIgnore;
std::set<std::pair<std::string, std::string>> FilteredClassFields::_globalFilter;

namespace {

// Must give the same value as the hash FieldsEncoder passes in, cast included, or no class entry
// would match.
long long classHash(const std::string& className) {
  return static_cast<long long>(ClassCache::hashName(className));
}

}  // namespace

void FilteredClassFields::initialize() {
  addClassFilter("sun/reflect/ConstantPool", "constantPoolOop");
  addGlobalFilter("metaClass", "Lgroovy/lang/MetaClass;");
  addClassIgnore("java/lang/Throwable", "backtrace");
}

void FilteredClassFields::addClassFilter(const std::string& className, const std::string& fieldName) {
  _classFilter[classHash(className)].insert(fieldName);
}

void FilteredClassFields::addGlobalFilter(const std::string& fieldName, const std::string& descriptor) {
  _globalFilter.insert({fieldName, descriptor});
}

void FilteredClassFields::addClassIgnore(const std::string& className, const std::string& fieldName) {
  _classIgnore[classHash(className)].insert(fieldName);
}

bool FilteredClassFields::shouldFilterField(long long hash, const std::string& name,
                                            const std::string& descriptor) {
  // find, unlike operator[], adds no entry on a miss, so lookups leave the table unchanged.
  auto found = _classFilter.find(hash);
  if (found != _classFilter.end() && found->second.count(name) != 0) return true;
  return _globalFilter.count({name, descriptor}) != 0;
}

bool FilteredClassFields::shouldIgnoreField(long long hash, const std::string& name) {
  auto found = _classIgnore.find(hash);
  return found != _classIgnore.end() && found->second.count(name) != 0;
}

void FilteredClassFields::clearForTests() {
  _classFilter.clear();
  _classIgnore.clear();
  _globalFilter.clear();
}
