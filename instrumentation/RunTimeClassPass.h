#pragma once

// The class rewrite behind the agent's Java-side class instrumentor (CI.p):
// CI hands the class bytes, the kind of instrumentation and what its input
// object names to the native "r", which this class registers on CI itself
// (no entry of the loader's export list). The rewrite runs the agent's own
// class-file library and code visitors, so it needs no second bytecode
// library in the application's JVM (one on the boot class path would also
// shadow the application's own copy of it).
//
// Each kind of instrumentation is a pass: a function that gives the visitor
// of one method, or null to leave the method alone. Built in:
//  - REQ_INV_KIND (11): the listed methods count their invocations in
//    ReqInvStats.rSC<id>;
//  - CONTEXT_KIND (8): the listed methods report their context at entry.
// The feature instrumenters install the passes of their own kinds.
//
// Every inserted range is reported, per method, as an instrumentation
// segment in instructions of the new code, so that hit capture can still
// give the class file's instruction indexes.

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

namespace RUD {
class CodeVisitor;
class Method;
}  // namespace RUD
namespace Zor {
class Context;
}
class SegmentRecorder;

class RunTimeClassPass {
 public:
  static constexpr int CONTEXT_KIND = 8;
  static constexpr int REQ_INV_KIND = 11;
  // The stack slots a pass may use on top of the method's own.
  static constexpr int EXTRA_STACK = 4;

  // One method named by the input: name immediately followed by descriptor,
  // and what the kind says of it (the counter id; the context hash and
  // whether the context is strong).
  struct Target {
    std::string method;
    long long value = 0;
    bool mark = false;
  };
  struct Request {
    int kind = 0;
    std::vector<Target> targets;
    // The input object itself, for a pass that reads more of it (a local
    // reference of the native's call; null for the built-in kinds).
    jobject input = nullptr;
    Zor::Context* ctx = nullptr;
    bool flag = false;
    int patchId = 0;
    // The target of the method, or null.
    const Target* find(const std::string& methodKey) const;
  };
  // The segments of one changed method that got inserted code.
  struct MethodSegments {
    std::string name;
    std::string descriptor;
    std::vector<int32_t> bounds;
  };
  enum class Outcome { Unchanged, Changed, Failed };

  // next is the method's segment recorder, which the pass's visitors mark
  // their inserted code on; methodKey is the name immediately followed by
  // the descriptor.
  using Pass = RUD::CodeVisitor* (*)(RUD::CodeVisitor& next, SegmentRecorder& segments, RUD::Method& method,
                                     const Request& request, const std::string& className,
                                     const std::string& methodKey);

  // Installs the pass of a kind (null: none) and answers the one it
  // replaces.
  static Pass installPass(int kind, Pass pass);
  static Pass pass(int kind);

  // Rewrites the class with the pass of the request's kind. Changed: out
  // holds the new class and segments the methods with inserted code (a
  // method changed without inserted code has no entry). Unchanged: no
  // method was changed (or the kind has no pass). Failed: the bytes could
  // not be read or a method not rewritten or the class not written.
  static Outcome rewrite(const unsigned char* data, size_t length, const Request& request,
                         std::vector<unsigned char>& out, std::vector<MethodSegments>& segments);

  // Registers the native on the bound CI class, once per process; false
  // while it cannot be (no binding, or a CI without the native).
  static bool registerNative(Zor::Context* ctx);
  // The native's body: Object[] {new bytes, then name, descriptor and int[]
  // bounds per method with segments}, or null when nothing changed.
  static jobjectArray JNICALL run(JNIEnv* env, jclass, jbyteArray bytes, jint kind, jobject input,
                                  jobjectArray methods, jlongArray values, jbooleanArray marks, jboolean flag,
                                  jint patchId);
};
