#pragma once

// Invocation-counter classes: "DynInst$" + frame id, whose static method
// "mE" adds one to the static int "rSC" + counter index of the agent's
// request-invocation statistics class. The frame-slot dispatch method of
// the frame id calls it once its switch is on (see Zor::InstGenerator).
//
// The classes go to this process's own boot class path folder, written
// once per process through a fresh file renamed into place (see
// GeneratedClassFile).

#include <mutex>
#include <string>
#include <unordered_set>

namespace RUD {
class Class;
}

class DynamicInstClassGenerator {
 public:
  // Plain texts, never destroyed: a thread may still generate while the
  // process exits.
  static const char* const SUPER_NAME;
  static const char* const STATS_CLASS_NAME;
  static const char* const STATS_FIELD_NAME;
  static const char* const STATS_FIELD_DESC;
  static const char* const INIT_NAME;
  static const char* const INIT_DESC;
  static const char* const CLASS_NAME_PREFIX;
  static const char* const METHOD_ENTER_NAME;
  static const char* const METHOD_ENTER_DESC;

  // In the folder of the JVM layer's configuration (bootClasspath): true
  // when the counter class of the id was written by this process before or
  // is written now. The counter index is fixed by the first call for an id.
  // Never throws.
  static bool generate(long long id, int counterIndex);

  static std::string className(long long id);

  // Builds the class (its constructor and "mE" for the index), writes it
  // to folder and, on success, records the name.
  bool generateSafely(const std::string& directory, std::string& className, int counterIndex);
  static void addBody(RUD::Class& model, int counterIndex);
  static void generateInit(RUD::Class& model);
  static void generateMethodEnter(RUD::Class& model, int counterIndex);

  // generate over a given folder, with this object's record of written
  // classes.
  bool generateIn(const std::string& directory, long long id, int counterIndex);

 private:
  // Serialises test, write and record.
  static std::mutex _m;
  std::unordered_set<std::string> _generatedClasses;
};
