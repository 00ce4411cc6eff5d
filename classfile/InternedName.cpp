/*
 * Gives class names storage that outlasts the caller's text: an arena copy per call when there is
 * a context, else one shared string per distinct name.
 */
#include "classfile/InternedName.h"

#include <cstring>
#include <mutex>
#include <ostream>
#include <set>

#include "classfile/Context.h"

namespace RUD {

InternedName InternedName::intern(Context* c, std::string_view name) {
  if (name.empty()) {
    return InternedName();
  }
  if (c != nullptr) {
    char* copy = static_cast<char*>(c->arena.allocate(name.size(), 1));
    std::memcpy(copy, name.data(), name.size());
    return stable(std::string_view(copy, name.size()));
  }
  // Distinct names only, so the set is bounded by the names such codes use.
  static std::mutex lock;
  // A set's nodes never move, so views handed out earlier survive later insertions.
  static std::set<std::string, std::less<>> names;
  std::lock_guard<std::mutex> guard(lock);
  auto it = names.find(name);
  if (it == names.end()) {
    it = names.emplace(name).first;
  }
  return stable(*it);
}

std::ostream& operator<<(std::ostream& os, const InternedName& n) {
  return os << n.view();
}

}  // namespace RUD
