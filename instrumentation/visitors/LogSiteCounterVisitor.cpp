#include "instrumentation/visitors/LogSiteCounterVisitor.h"

#include <climits>
#include <utility>

#include "classfile/Code.h"
#include "instrumentation/visitors/SegmentRecorder.h"

const char* const LogSiteCounterVisitor::HANDLER_CLASS = "com/dunmere/lorvik/agent/a/h/LFH";
const char* const LogSiteCounterVisitor::HANDLER_METHOD = "c";
const char* const LogSiteCounterVisitor::HANDLER_DESCRIPTOR = "(I)V";

namespace {

using Site = LogSiteCounterVisitor::Site;

// Counts one call against every site whose logging method it calls, and
// hands over the index of each site whose own call it is.
template <typename AtSite>
void countCall(const std::vector<Site>& sites, std::vector<int>& seen, const RUD::ConstantMemberRef& method,
               AtSite atSite) {
  for (size_t i = 0; i < sites.size(); ++i) {
    if (!sites[i].calls(method)) continue;
    if (++seen[i] == sites[i].ordinal) atSite(i);
  }
}

// Only reads: how many calls of each site's method the code makes.
class CallCounter : public RUD::CodeVisitor {
 public:
  explicit CallCounter(const std::vector<Site>& sites) : sites_(sites), seen_(sites.size(), 0) {}
  void invoke(RUD::Opcodes::Value, const RUD::ConstantMethodRef& method) override { count(method); }
  void invoke(RUD::Opcodes::Value, const RUD::ConstantInterfaceMethodRef& method) override { count(method); }
  int seen(size_t site) const { return seen_[site]; }

 private:
  void count(const RUD::ConstantMemberRef& method) {
    countCall(sites_, seen_, method, [](size_t) {});
  }
  const std::vector<Site>& sites_;
  std::vector<int> seen_;
};

}  // namespace

bool LogSiteCounterVisitor::Site::of(long long id, const std::string& invocation, int ordinal, Site& out) {
  if (id < 1 || id > INT_MAX || ordinal < 1) return false;
  // Neither a class's internal name nor a method name holds a "." or a "(",
  // and the descriptor starts at the first "(".
  const size_t paren = invocation.find('(');
  if (paren == std::string::npos) return false;
  const size_t dot = invocation.rfind('.', paren);
  if (dot == std::string::npos || dot == 0 || dot + 1 == paren) return false;
  out.id = static_cast<int>(id);
  out.owner = invocation.substr(0, dot);
  out.name = invocation.substr(dot + 1, paren - dot - 1);
  out.descriptor = invocation.substr(paren);
  out.ordinal = ordinal;
  return true;
}

bool LogSiteCounterVisitor::Site::calls(const RUD::ConstantMemberRef& method) const {
  // The log-site registry counts calls per constant-pool entry; a class
  // file names each method once in its pool, so the names say the same.
  return method.name == name && method.className == owner && method.descriptor == descriptor;
}

std::vector<Site> LogSiteCounterVisitor::present(RUD::Code& code, std::vector<Site> sites) {
  if (sites.empty()) return sites;
  CallCounter counter(sites);
  if (!code.visit(counter, RUD::Code::AnalysisOnly)) return {};
  std::vector<Site> found;
  for (size_t i = 0; i < sites.size(); ++i) {
    if (counter.seen(i) >= sites[i].ordinal) found.push_back(std::move(sites[i]));
  }
  return found;
}

LogSiteCounterVisitor::LogSiteCounterVisitor(RUD::CodeVisitor& next, SegmentRecorder& segments,
                                             std::vector<Site> sites)
    : InsertingVisitor(next), segments_(segments), sites_(std::move(sites)), seen_(sites_.size(), 0) {}

void LogSiteCounterVisitor::invoke(RUD::Opcodes::Value opcode, const RUD::ConstantMethodRef& method) {
  beforeCall(method);
  RUD::CodeVisitor::invoke(opcode, method);
}

void LogSiteCounterVisitor::invoke(RUD::Opcodes::Value opcode,
                                   const RUD::ConstantInterfaceMethodRef& method) {
  beforeCall(method);
  RUD::CodeVisitor::invoke(opcode, method);
}

void LogSiteCounterVisitor::beforeCall(const RUD::ConstantMemberRef& method) {
  bool open = false;
  countCall(sites_, seen_, method, [&](size_t site) {
    if (!open) {
      // The id goes on top of the call's arguments and is taken off by the
      // handler's call, before the arguments are used.
      pushes(1);
      segments_.open();
      open = true;
    }
    RUD::CodeVisitor::loadConstant(RUD::Java::Int(sites_[site].id));
    // Passed on directly: this visitor's own invoke would count the
    // handler's call as one of the method's.
    RUD::CodeVisitor::invoke(RUD::Opcodes::invokestatic,
                             methodRef(HANDLER_CLASS, HANDLER_METHOD, HANDLER_DESCRIPTOR));
  });
  if (open) segments_.close();
}
