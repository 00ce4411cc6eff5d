#pragma once

// Frame-slot classes: every rewritten method's prologue calls the dispatch
// method of its frame id, "$dm" + slot, in generated class "LmInst$" + n
// (n = frame id / 4096, slot = frame id % 4096). The dispatch method does
// nothing until its switch "$sR" + slot is set; then it calls the frame's
// invocation counter (DynInst$ + frame id, see DynamicInstClassGenerator).
// That way a method can start counting its invocations without being
// retransformed.
//
// The classes go to the shared boot class path folder. Each process writes
// each class it needs once, before the first rewritten method can call it,
// and never trusts a file it finds there (see GeneratedClassFile).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace RUD {
class Class;
}

namespace Zor {

class InstGenerator {
 public:
  static const char* const GEN_CLASS_NAME_PREFIX;
  static constexpr int SLOTS_PER_CLASS = 4096;

  // The process's generator, over the folders of the JVM layer's
  // configuration (taken at the first call that finds them set; they are
  // filled in Agent_OnLoad). True when the class of the frame id's block is
  // in place; never throws.
  static bool generate(int frameId);
  // The class and method that the prologue of frame id f calls.
  static std::string className(int frameId);
  static std::string methodName(int frameId);

  // A generator over given folders: finalFolder holds the classes the JVM
  // loads, tempFolder the files being written.
  InstGenerator(std::string finalFolder, std::string tempFolder);
  ~InstGenerator();
  InstGenerator(const InstGenerator&) = delete;
  InstGenerator& operator=(const InstGenerator&) = delete;

  bool generateBlock(int frameId);
  std::string finalPath(int classNumber) const;

  // The bytes of frame-slot class number n, as the process writes them:
  // straight from the layout below, with no class model in between. The
  // model of 4096 methods took about 120 ms to build and encode, all in
  // the class-load hook of the first rewritten method.
  static std::vector<unsigned char> classBytes(int classNumber);
  // The same class as a class-file model (the layout's definition through
  // the class-file library; classBytes must encode to the same bytes).
  static void buildModel(RUD::Class& model, int classNumber);
  static std::string generatedClassName(int classNumber);

 private:
  bool isWritten(int classNumber) const;
  void markWritten(int classNumber);
  bool writeClass(int classNumber);

  // Serialises generation in the process, as class-loading threads ask in
  // parallel.
  static std::mutex _m;

  std::string finalFolder_;
  std::string tempFolder_;
  // One bit per class number this generator has put in place; read without
  // the lock, so that the usual call costs one atomic load. Frame ids are
  // non-negative ints: 2^31 / 4096 class numbers.
  static constexpr size_t kWords = (size_t{1} << 31) / SLOTS_PER_CLASS / 64;
  std::unique_ptr<std::atomic<uint64_t>[]> written_;
};

}  // namespace Zor
