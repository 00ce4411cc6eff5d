// The values of the configuration the agent cannot take as written: one
// line each, naming the key, the value and what the agent does instead, and
// the map repaired where the agent does something else.
#include "config/ConfigurationReview.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using ReviewMap = std::map<std::string, std::string>;

// One configuration and what its review must give. The lines are compared exactly and in order,
// which is the order of the map's keys: "delete.abandoned.clfs" is reported before "silent"
// although it is given after it.
struct ReviewCase {
  const char* what;
  ReviewMap given;
  std::vector<std::string> lines;
  // Only the keys that change. An empty text means the key is removed from the map, and any other
  // text is its repaired value.
  ReviewMap after;
};

}  // namespace

TEST(ConfigurationReview, EachValueTheAgentCannotTakeIsOneLine) {
  // The map's keys carry this prefix, but the messages name each option without it.
  const std::string p = "kavrin.quenta.";
  // Booleans are read in any case and may be empty or "1"; numbers may have a sign or blanks
  // around them, but "5x", "1e3", "2s" and a lone "-" are refused. A key the review doesn't know
  // is left alone even with a broken byte. Each bad byte becomes the three bytes EF BF BD, and
  // positions count from 0, so in "a" followed by 0xFF the position is 1. The literal is split
  // before "b" because a hex escape would otherwise take in that letter as another digit.
  const std::vector<ReviewCase> cases = {
      {"values as they should be",
       {{p + "silent", "FALSE"},
        {p + "ssl.verification", "1"},
        {p + "log.user.logs", ""},
        {p + "stats.interval", "-5"},
        {p + "log.limit", "+4096"},
        {p + "max.depth", " 7 "},
        {p + "application.name", "caf\xC3\xA9"},
        {p + "unknown.key", "x\xFF"}},
       {},
       {}},
      {"a boolean that is neither",
       {{p + "silent", "maybe"}, {p + "delete.abandoned.clfs", "yes"}},
       {"Agent option \"delete.abandoned.clfs\" is \"yes\", which is neither true nor false; it counts as "
        "false.",
        "Agent option \"silent\" is \"maybe\", which is neither true nor false; it counts as false."},
       {}},
      {"numbers that are not: ignored, so the default applies",
       {{p + "stats.interval", "abc"},
        {p + "log.limit", "x"},
        {p + "max.depth", "5x"},
        {p + "fast.ex.time.frame", "1e3"},
        {p + "diag.interval", "-"}},
       {"Agent option \"diag.interval\" is \"-\", not a whole number; it is ignored and the default 20 "
        "applies.",
        "Agent option \"fast.ex.time.frame\" is \"1e3\", not a whole number; it is ignored, as if not given.",
        "Agent option \"log.limit\" is \"x\", not a whole number; it is ignored and the default 2097152 "
        "applies.",
        "Agent option \"max.depth\" is \"5x\", not a whole number; it is ignored and the default 5 applies.",
        "Agent option \"stats.interval\" is \"abc\", not a whole number; it is ignored and the default 20 "
        "applies."},
       {{p + "diag.interval", ""},
        {p + "fast.ex.time.frame", ""},
        {p + "log.limit", ""},
        {p + "max.depth", ""},
        {p + "stats.interval", ""}}},
      // Given as "key=", bare, or as a settings file's key alone: as little
      // a number as "abc".
      {"empty numbers: ignored, so the default applies",
       {{p + "stats.interval", ""}, {p + "log.limit", ""}, {p + "no.boot.time.etl", ""}},
       {"Agent option \"log.limit\" is \"\", not a whole number; it is ignored and the default 2097152 "
        "applies.",
        "Agent option \"no.boot.time.etl\" is \"\", not a whole number; it is ignored, as if not given.",
        "Agent option \"stats.interval\" is \"\", not a whole number; it is ignored and the default 20 "
        "applies."},
       {{p + "stats.interval", ""}, {p + "log.limit", ""}, {p + "no.boot.time.etl", ""}}},
      {"identity texts that are not UTF-8: never the value itself, which may be secret",
       {{p + "application.name",
         "a\xFF\xFE"
         "b"},
        {p + "token", "t\xC0\xAF"}},
       {"Agent option \"application.name\" holds byte 0xFF at position 1 of its value, which is not UTF-8; "
        "every "
        "such byte is sent as the replacement character U+FFFD.",
        "Agent option \"token\" holds byte 0xC0 at position 1 of its value, which is not UTF-8; every such "
        "byte "
        "is sent as the replacement character U+FFFD."},
       {{p + "application.name",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b"},
        {p + "token", "t\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"empty keys that count as not given",
       {{p + "application.name", ""}, {p + "user.env", ""}},
       {"Agent option \"application.name\" is empty; the application is named after the JVM's main class or "
        "jar, "
        "as when it is not given.",
        "Agent option \"user.env\" is empty; the user environment is ~/.kavrin, as when it is not given."},
       {}},
      {"an empty application.name with the older name given",
       {{p + "application.name", ""}, {p + "name", "shop"}},
       {},
       {}},
      // A switch acts by its presence: "=false" meant the opposite of what
      // the agent does, and is told; other values and booleans are not.
      {"switches given a value that reads as false",
       {{p + "disable.boot.time", "false"},
        {p + "no.locals", "0"},
        {p + "debug.ctx", "Off"},
        {p + "no.zozezuz", "NO"},
        {p + "no.diri", "true"},
        {p + "no.dozed", ""},
        {p + "no.fin", "falsey"},
        {p + "silent", "false"}},
       {"Agent option \"debug.ctx\" is \"Off\", but it is a switch, which acts by its presence whatever its "
        "value: it is on. Leave the option out to keep it off.",
        "Agent option \"disable.boot.time\" is \"false\", but it is a switch, which acts by its presence "
        "whatever its value: it is on. Leave the option out to keep it off.",
        "Agent option \"no.locals\" is \"0\", but it is a switch, which acts by its presence whatever its "
        "value: it is on. Leave the option out to keep it off.",
        "Agent option \"no.zozezuz\" is \"NO\", but it is a switch, which acts by its presence whatever its "
        "value: it is on. Leave the option out to keep it off."},
       {}},
      {"the size limit of configuration files is a number like the others",
       {{p + "max.config.file.size", ""}, {p + "shutdown.gracetime", "2s"}},
       {"Agent option \"max.config.file.size\" is \"\", not a whole number; it is ignored and the default "
        "1048576 applies.",
        "Agent option \"shutdown.gracetime\" is \"2s\", not a whole number; it is ignored and the default 2 "
        "applies."},
       {{p + "max.config.file.size", ""}, {p + "shutdown.gracetime", ""}}},
      {"control characters of a value are not written raw",
       {{p + "silent", "\x1B[2J"}},
       {"Agent option \"silent\" is \"\\x1B[2J\", which is neither true nor false; it counts as false."},
       {}},
  };
  // Among these cases, empty texts differ by kind: an empty number is removed, an empty
  // application.name is reported but kept, and with the older name given it isn't reported at all.
  // Switches are reported for "false", "0", "Off" and "NO" in whatever case, not for "falsey", and
  // their values stay as given because presence alone turns them on.
  for (const ReviewCase& c : cases) {
    SCOPED_TRACE(c.what);
    // review() repairs the map it is given, so it works on a copy and c.given stays available for
    // building the expected result.
    ReviewMap map = c.given;
    EXPECT_EQ(ConfigurationReview::review(map), c.lines);
    // What changed: the ignored numbers are gone ("" in `after`), the texts
    // repaired; everything else is as given.
    ReviewMap expected = c.given;
    // Starts from the given map and applies the listed changes. For "stats.interval" given as
    // "abc", the empty text in after erases the key, so a later reader finds nothing there and
    // falls back to the default 20.
    for (const auto& [key, value] : c.after) {
      if (value.empty()) {
        expected.erase(key);
      } else {
        expected[key] = value;
      }
    }
    // Comparing whole maps also catches a change the case doesn't list, such as a boolean
    // rewritten to "false" when it should only be reported.
    EXPECT_EQ(map, expected);
  }
}
