#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hits/redaction/CensorSettings.h"
#include "hits/redaction/SecretValues.h"

namespace ZazovizoProto {
class PZazovizoSnapshot;
}
namespace ZozezuzProto {
class PZozezuzSnapshot;
}
namespace Util {
class PGenericObject;
}
namespace Zuvivu {
class PDuzaraCensoredValueDetails;
}
class Json;

// The redaction of a hit's texts before it leaves the process: the string
// pool of its snapshot document, the Zazovizo snapshot, the recent log
// messages and the header texts, each redacted in place. The secret values
// of the agent's inputs are masked first, wherever they occur (marked with
// SecretValues::pattern()); then the patterns of the settings in force run
// over what is left. Every match becomes exactly eight asterisks.
//
// Runs on the worker thread while the redaction manager may swap the settings
// on the sender thread: each call takes its own reference to the settings
// and the secrets when it starts and works with those to the end.
class Censor {
 public:
  static const char* const CENSORED_STRING_VALUE;
  static const std::u16string CENSORED_STRING_VALUE_W;
  // The name of the Zazovizo snapshot's root object; other roots are left
  // alone.
  static const char* const ZAZOVIZO_DATA_GENERIC_OBJECT_NAME;
  // The string pool's marks of a redacted entry ("absenceReason").
  static constexpr int REDACTED_BY_ONE_PATTERN = 6;
  static constexpr int REDACTED_BY_PATTERNS = 7;

  using Matched = std::vector<const PatternInfo*>;

  Censor() = default;
  virtual ~Censor() = default;
  Censor(const Censor&) = delete;
  Censor& operator=(const Censor&) = delete;

  // Makes `settings` the ones used from the next call on.
  void update(std::shared_ptr<const CensorSettings> settings);
  // The settings in force; empty before the first update.
  std::shared_ptr<const CensorSettings> settings() const;
  // Makes `secrets` the values masked from the next call on; once, at
  // start-up.
  void hideSecrets(std::shared_ptr<const SecretValues> secrets);
  // The secrets in force; empty before hideSecrets.
  std::shared_ptr<const SecretValues> secrets() const;

  // A pool entry recorded shorter than its string ("recorded_size" below
  // "actual_size") and a log message cut to its maximum length also lose an
  // end that begins a secret.
  void handleSnapshotStringPool(Json& stringPool) const;
  void handleZazovizo(ZazovizoProto::PZazovizoSnapshot* snapshot) const;
  void handleZozezuz(ZozezuzProto::PZozezuzSnapshot* snapshot) const;
  // A null text does nothing; a text without a secret that no pattern
  // matches stays as it is. `cut`: the text may have been cut at its end, as
  // above.
  void handleSnapshotErrorMessage(std::string* text, bool cut) const;
  // The secrets alone, for the header texts of the hits the patterns leave
  // alone (custom events, HTTP errors). A null text does nothing.
  void hideSecretsIn(std::string* text, bool cut) const;

  // The pattern replacement over 8-bit and UTF-16 text: every pattern in
  // order is searched in `text`; each one found is appended to `matched` and
  // its matches in `out` become the mask. True when some pattern matched. A
  // pattern whose search or replacement could not finish (its match, depth or
  // heap limit, or another failure) counts as matched and makes the whole of
  // `out` the mask, with a warning that names it (throttled for limits); so
  // does a pattern that cannot work (PatternInfo::problem), for every text.
  static bool replaceAllMatchedSubstrings(const CensorSettings& settings, const std::string& text,
                                          Matched& matched, std::string& out);
  static bool replaceAllMatchedSubstringsWStr(const CensorSettings& settings, const std::u16string& text,
                                              Matched& matched, std::u16string& out);

  // The string pool entry's "bytes" as UTF-16 code units (one per element,
  // the low 16 bits of its number); empty for anything but an array.
  static std::u16string extractJsonWstring(const Json& entry);
  static void setJsonDuzaraDetails(Json& entry, const Matched& matched);
  static void setGenericObjectedDuzaraDetails(Zuvivu::PDuzaraCensoredValueDetails& details,
                                              const Matched& matched);

 private:
  // What one call works with: the settings and the secrets in force when it
  // started, either possibly empty.
  struct InForce {
    std::shared_ptr<const CensorSettings> settings;
    std::shared_ptr<const SecretValues> secrets;
    bool patterns() const { return settings && !settings->patterns().empty(); }
    bool anything() const { return patterns() || (secrets && !secrets->empty()); }
  };
  InForce inForce() const;
  // The secrets, then the patterns over what the secrets left: every one
  // that matched is appended to `matched`. True when something matched.
  static bool redact(const InForce& inForce, const std::string& text, bool cut, Matched& matched,
                     std::string& out);
  static bool redact(const InForce& inForce, const std::u16string& text, bool cut, Matched& matched,
                     std::u16string& out);

  static void handleSingleGenericObject(const InForce& inForce, Util::PGenericObject& object);
  static void handleGenericObjectString(const InForce& inForce, Util::PGenericObject& object);
  static void handleGenericObjectStringArray(const InForce& inForce, Util::PGenericObject& object);

  std::shared_ptr<const CensorSettings> settings_;
  std::shared_ptr<const SecretValues> secrets_;
};
