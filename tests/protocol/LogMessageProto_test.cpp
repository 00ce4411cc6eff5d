/*
 * Builds a LogMessage from each table row, converts it with fillProto and checks which optional
 * protobuf fields are present and what they hold.
 */
#include "protocol/LogMessageProto.h"

#include "protocol/messages/Agent.pb.h"

#include <gtest/gtest.h>

namespace {

struct FillCase {
  int level;
  const char* adminSubject;
  bool levelSet;
  // Independent of levelSet: the row with level 5 loses its level yet still carries "ops".
  bool adminSet;
};

const FillCase kCases[] = {
    {0, "", true, false},   {3, "", true, false},
    {4, "ops", true, true}, {5, "ops", false, true},  // past the protocol's last level
    {-1, "", false, false},                           // negative: an unsigned comparison rejects it
};

}  // namespace

TEST(LogMessage, FillProtoSetsOnlyWhatTheProtocolCanCarry) {
  for (const auto& c : kCases) {
    LogMessage message(LogMessage::Backend, static_cast<LogMessage::Level>(c.level), "text", c.adminSubject);
    Agent::PLogMessage out;
    fillProto(message, out);
    SCOPED_TRACE(c.level);
    EXPECT_EQ(out.has_level(), c.levelSet);
    // An unset field reads back as its default, so the value is compared only where presence is
    // expected; level 0 must be present.
    if (c.levelSet) {
      EXPECT_EQ(static_cast<int>(out.level()), c.level);
    }
    EXPECT_EQ(out.message(), "text");
    // An empty subject must leave the field absent, not present and empty.
    EXPECT_EQ(out.has_admin_subject(), c.adminSet);
    if (c.adminSet) {
      EXPECT_EQ(out.admin_subject(), c.adminSubject);
    }
  }
}
