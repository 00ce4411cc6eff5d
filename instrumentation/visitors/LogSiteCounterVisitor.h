#pragma once

// Counts the calls made at log sites. A log site is one call of a logging
// method inside a method: the n-th call through that method reference in
// code order. In front of that call the visitor puts
//     push <site id>; invokestatic LFH.c(I)V
// so the log-site handler counts each time the call is about to run; the
// calls of the same logging method before and after it count for other
// sites, or not at all. Each block is a segment of the new code, and it
// needs one stack slot above the call's arguments.

#include <string>
#include <vector>

#include "instrumentation/visitors/InsertedLimits.h"

namespace RUD {
class Code;
class ConstantMemberRef;
}  // namespace RUD
class SegmentRecorder;

class LogSiteCounterVisitor : public InsertingVisitor {
 public:
  static const char* const HANDLER_CLASS;
  static const char* const HANDLER_METHOD;
  static const char* const HANDLER_DESCRIPTOR;

  struct Site {
    int id = 0;
    // The logging method the site calls.
    std::string owner;
    std::string name;
    std::string descriptor;
    // Which call of that method is the site's: 1 for the first.
    int ordinal = 0;

    // A site calling `invocation`, "owner.name(descriptor)" as the log-site
    // registry names it; false when the text is not of that shape or the id
    // or ordinal is below 1.
    static bool of(long long id, const std::string& invocation, int ordinal, Site& out);
    bool calls(const RUD::ConstantMemberRef& method) const;
  };

  // The sites whose call the code holds, in the order given; none when the
  // code cannot be read.
  static std::vector<Site> present(RUD::Code& code, std::vector<Site> sites);

  LogSiteCounterVisitor(RUD::CodeVisitor& next, SegmentRecorder& segments, std::vector<Site> sites);

  void invoke(RUD::Opcodes::Value opcode, const RUD::ConstantMethodRef& method) override;
  void invoke(RUD::Opcodes::Value opcode, const RUD::ConstantInterfaceMethodRef& method) override;

 private:
  // One more call seen: the blocks of the sites that name it go in front.
  void beforeCall(const RUD::ConstantMemberRef& method);

  SegmentRecorder& segments_;
  std::vector<Site> sites_;
  // Per site, the calls of its logging method seen so far.
  std::vector<int> seen_;
};
