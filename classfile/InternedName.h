#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace RUD {

class Context;

// A class name held by a verification type: a view of text that lives as long
// as the class, never a copy. Frames are copied at every framed label of a
// visit, and a std::string per object entry was most of a rewrite's heap
// allocations.
//
// The text is one of: a string literal, a text of the class's pool, or a copy
// interned in the class's arena (intern). Taking a std::string (or a view of
// one) is refused at compile time: a view of a visitor's temporary would
// dangle silently once the temporary is gone.
class InternedName {
 public:
  constexpr InternedName() = default;
  template <size_t N>
  constexpr InternedName(const char (&literal)[N]) : text(literal, N - 1) {}
  template <size_t N>
  constexpr InternedName& operator=(const char (&literal)[N]) {
    text = std::string_view(literal, N - 1);
    return *this;
  }
  InternedName(const std::string&) = delete;
  InternedName(std::string&&) = delete;
  InternedName(std::string_view) = delete;
  InternedName& operator=(const std::string&) = delete;
  InternedName& operator=(std::string&&) = delete;
  InternedName& operator=(std::string_view) = delete;

  // A copy of the text in the memory of c's class (released with it), or,
  // for a context without a class, in a process-wide set of distinct names
  // (only placeholder codes have no class).
  static InternedName intern(Context* c, std::string_view name);
  // Text the caller guarantees outlives every use: a pool text, or a text
  // interned already.
  static InternedName stable(std::string_view t) {
    InternedName n;
    n.text = t;
    return n;
  }

  std::string_view view() const { return text; }
  operator std::string_view() const { return text; }
  operator std::string() const { return std::string(text); }
  std::string str() const { return std::string(text); }
  bool empty() const { return text.empty(); }
  size_t size() const { return text.size(); }
  const char* data() const { return text.data(); }

  friend bool operator==(const InternedName& a, const InternedName& b) { return a.text == b.text; }
  friend bool operator!=(const InternedName& a, const InternedName& b) { return a.text != b.text; }
  friend bool operator==(const InternedName& a, std::string_view b) { return a.text == b; }
  friend bool operator!=(const InternedName& a, std::string_view b) { return a.text != b; }
  friend bool operator==(std::string_view a, const InternedName& b) { return a == b.text; }
  friend bool operator!=(std::string_view a, const InternedName& b) { return a != b.text; }
  friend bool operator==(const InternedName& a, const char* b) { return a.text == b; }
  friend bool operator!=(const InternedName& a, const char* b) { return a.text != b; }
  friend bool operator==(const InternedName& a, const std::string& b) { return a.text == b; }
  friend bool operator!=(const InternedName& a, const std::string& b) { return a.text != b; }
  friend bool operator==(const std::string& a, const InternedName& b) { return a == b.text; }
  friend bool operator!=(const std::string& a, const InternedName& b) { return a != b.text; }

 private:
  std::string_view text;
};

std::ostream& operator<<(std::ostream& os, const InternedName& n);

}  // namespace RUD
