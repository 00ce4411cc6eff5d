#pragma once

// The capture engine's rewrite of one class: every method through the
// method instrumentor with the class's instrumentation profile, the Thread
// forwarders for java/lang/Thread, and the SDU class's supplied body. The
// JVM layer's transformer decides which classes come here.

#include "jvm/ClassRewriter.h"

class RozLiteClassRewriter : public Zor::ClassRewriter {
 public:
  // The one rewriter of the process; fills the protected-exception set.
  static RozLiteClassRewriter& instance();

  bool instrumentClass(Zor::ClassBytes& bytes, Zor::Configuration& config, const Request& request,
                       const std::string& name) override;
  bool transformSDU(Zor::Configuration& config, Zor::ClassBytes& bytes, const std::string& dumpName,
                    bool toWrite) override;

 private:
  RozLiteClassRewriter();
};
