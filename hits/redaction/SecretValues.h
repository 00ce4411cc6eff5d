#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct PatternInfo;

// The credentials among the agent's inputs (its token, -D values and
// program arguments whose names mark a password, secret, token, credential
// or API or private key by JVMPropertyCensor::namesCredential, URL
// passwords: AgentConfigurations::secretValues), masked as literal text in
// what a hit records: a program copies its arguments into locals, fields and
// log messages, where no pattern knows them. Built once at start-up and only read afterwards,
// from any thread; the values stay in memory and are never logged.
//
// Values are compared literally, never as expressions: a password may hold
// any regular-expression character.
class SecretValues {
 public:
  // Shorter values are not masked: a credential's name may be given a
  // placeholder such as "0", "no" or "x", and masking it would mask common
  // words throughout every hit.
  static constexpr size_t MIN_LENGTH = 4;
  // The least of a secret's first characters that a text cut at its end
  // must end with to have them masked too.
  static constexpr size_t MIN_CUT_TAIL = 2;

  // Values of fewer than MIN_LENGTH UTF-16 units are left out, and so are
  // "true" and "false" in any case: they are the values of switches whose
  // names end with a credential's word ("use.token", "ask.password").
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
