#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct PatternInfo;

// The secret values the agent hides wherever it shows its own inputs (its
// secret options such as the token, secret -D values, secret "--name=value"
// arguments, URL passwords), masked as literal text in what a hit records:
// a program copies its arguments into locals, fields and log messages, where
// no pattern knows them. Built once at start-up and only read afterwards,
// from any thread; the values stay in memory and are never logged.
//
// Values are compared literally, never as expressions: a password may hold
// any regular-expression character.
class SecretValues {
 public:
  // Shorter values are not masked: "[REDACTED]" on the command line also
  // stands for values such as "en" (user.language) or "0", and masking them
  // would mask common words throughout every hit.
  static constexpr size_t MIN_LENGTH = 4;
  // The least of a secret's first characters that a text cut at its end
  // must end with to have them masked too.
  static constexpr size_t MIN_CUT_TAIL = 2;

  // Values of fewer than MIN_LENGTH UTF-16 units are left out, and so are
  // "true" and "false" in any case: they are the values of switches whose
  // names only happen to hold a secret word ("keystone", "log.user.logs").
  explicit SecretValues(const std::vector<std::string>& values);

  bool empty() const { return narrow_.empty(); }
  // How many distinct values are masked.
  size_t size() const { return wide_.size(); }

  // The redaction pattern a text that held a secret is marked with.
  static const PatternInfo& pattern();

  // `text` with every occurrence of every value replaced by the hit mask
  // into `out`; occurrences that overlap or touch become one mask, so no
  // part of either is left. With `cut` (the text was cut at its end) an end
  // that is the start of a value, of at least MIN_CUT_TAIL characters, is
  // masked too. False, with `out` untouched, when the text holds none.
  bool mask(const std::string& text, bool cut, std::string& out) const;
  bool mask(const std::u16string& text, bool cut, std::u16string& out) const;

 private:
  // 8-bit texts: the agent's own, and Java strings in UTF-8 or in the JVM's
  // modified UTF-8.
  std::vector<std::string> narrow_;
  // The string pool's UTF-16 code units.
  std::vector<std::u16string> wide_;
};
