/*
 * Finds catch handlers that do not use the exception they catch, and tells whether a frame stands
 * at one. createLocations checks the source name and has the exception table, local ranges and
 * code collected; locationsFromTable pairs handlers with their variables and lets
 * LocalVarUseScanner look for uses behind a MethodInsnFixer. The result is an array with its entry
 * count first and instruction indexes after it, which isSwallow searches for the frame's index.
 * Byte positions are converted through FinallySegmenter on both sides, so the indexes can be
 * compared.
 */
#include "instrumentation/blitu/SwallowLocator.h"

#include <map>
#include <set>

#include "instrumentation/LocalVarUseScanner.h"
#include "instrumentation/MethodCache.h"
#include "instrumentation/blitu/MethodInsnFixer.h"
#include "jvm/Class.h"
#include "jvm/Loader.h"
#include "jvm/Local.h"
#include "jvm/Method.h"
#include "jvm/Stack.h"
#include "platform/StringUtil.h"

bool SwallowLocator::isSwallow(Zor::StackFrame& frame, bool enabled) {
  if (!enabled || !Zor::Method::initialized()) return false;
  Zor::Method& method = frame.method();
  if (method == Zor::Null) return false;
  MethodCache::Handle cache(method.storage());
  if (MethodCache::missing(cache, method)) return false;
  const unsigned short* locations = cache->awaitSwallowLocations(method);
  return holds(locations, normalizeOffset(method, static_cast<unsigned>(frame.location()), true));
}

// The first element is the number of entries after it: 1, 12 lists the single handler 12. A
// missing list gives false, as does a location that got a negative index.
bool SwallowLocator::holds(const unsigned short* locations, int index) {
  if (locations == nullptr || index < 0) return false;
  for (unsigned i = 0; i < locations[0]; ++i) {
    if (locations[1 + i] == index) return true;
  }
  return false;
}

int SwallowLocator::normalizeOffset(Zor::Method& method, unsigned int location, bool walk) {
  // Without a walk the byte position comes back unchanged, not as an instruction index.
  if (!walk) return static_cast<int>(location);
  return FinallySegmenter::offsetToInstruction(method, location);
}

int SwallowLocator::normalizeOffset(const BLITUMethodCode& code, unsigned int location) {
  return FinallySegmenter::offsetToInstruction(code, location);
}

bool SwallowLocator::hasSwallowSource(const char* sourceFileName) {
  return sourceFileName != nullptr &&
         (StringUtil::endsWith(sourceFileName, ".java") || StringUtil::endsWith(sourceFileName, ".kt"));
}

bool SwallowLocator::createLocations(Zor::Method& method, std::vector<unsigned short>& out) {
  Zor::Class& cls = method.declaringClass();
  if (cls == Zor::Null || !hasSwallowSource(cls.sourceFileName())) return false;
  // The JVM's exception tables are always readable here (the layer reads
  // them from HotSpot's method metadata).
  return getFromExceptionTable(method, out);
}

bool SwallowLocator::getFromExceptionTable(Zor::Method& method, std::vector<unsigned short>& out) {
  Zor::Method::ExceptionTable& table = method.exHandlers();
  if (table == Zor::Null) return false;
  Zor::LocalTable& localsTable = method.locals();
  if (localsTable == Zor::Null) return false;
  std::vector<FinallySegmenter::Handler> handlers;
  for (Zor::ExceptionHandler& h : table) handlers.push_back({h.handlerStart(), h.catchException()});
  std::vector<LocalRange> locals;
  for (Zor::Local& local : localsTable) locals.push_back({local.start(), local.end(), local.index()});
  BLITUMethodCode code;
  if (!BLITUMethodCode::read(method, code)) return false;
  return locationsFromTable(code, handlers, &locals, method.numOfSyntethicLocals(), out);
}

bool SwallowLocator::locationsFromTable(const BLITUMethodCode& code,
                                        const std::vector<FinallySegmenter::Handler>& table,
                                        const std::vector<LocalRange>* locals, int slotOffset,
                                        std::vector<unsigned short>& out) {
  if (locals == nullptr) return false;
  using Info = LocalVarUseScanner::LocalVarInfo;
  std::set<Info> variables;
  std::map<int, int> handlerByVariableStart;
  std::set<int> withoutVariable;
  // Each local's start as an instruction index, computed on first need.
  std::vector<int> starts(locals->size(), -2);
  for (const FinallySegmenter::Handler& handler : table) {
    if (handler.catchType == 0) continue;  // a finally block's catch-all
    const int h = normalizeOffset(code, static_cast<unsigned>(handler.handlerStart));
    // A handler start no walk can place would make every local starting at
    // index 0 (an argument) look like its variable: nothing is known then.
    if (h < 0) return false;
    bool found = false;
    for (size_t i = 0; i < locals->size() && !found; ++i) {
      const LocalRange& local = (*locals)[i];
      if (starts[i] == -2) starts[i] = normalizeOffset(code, static_cast<unsigned>(local.start));
      // A handler normally begins by storing the exception, and the variable's range opens after
      // that store: a handler at index 7 matches a local starting at 8.
      if (starts[i] != h + 1) continue;
      found = true;
      // The end is an exclusive position: the method's length names the
      // index after its last instruction.
      variables.insert(Info{h + 1, normalizeOffset(code, static_cast<unsigned>(local.end)), local.slot});
      // Leads back from the variable, which is what the scanner reports, to the handler that goes
      // into the list.
      handlerByVariableStart[h + 1] = h;
    }
    // No listed local begins right after this handler's first instruction, so the scanner is given
    // the handler's own index instead.
    if (!found) withoutVariable.insert(h);
  }
  out.clear();
  // Having no typed handler is a definite answer: the list is a lone 0 and the result true, unlike
  // the false returned when something could not be read.
  if (variables.empty() && withoutVariable.empty()) {
    out.push_back(0);
    return true;
  }
  LocalVarUseScanner scanner(variables, withoutVariable, true, slotOffset);
  // A failed walk leaves every variable counted as unread: it gives no
  // locations rather than a list claiming each handler.
  const int walked = MethodInsnFixer(code, &scanner).analyze();
  if (walked <= 0) return false;
  const std::set<Info>& unread = scanner.unusedLocalVariablesInfo();
  const std::set<int>& stores = scanner.unusedLocalVariablesCandidateLocations();
  // The count goes in front, so both sets must be complete by now. One unread variable of handler
  // 7 and one store at 20 give 2, 7, 20.
  out.push_back(static_cast<unsigned short>(unread.size() + stores.size()));
  for (const Info& variable : unread)
    out.push_back(static_cast<unsigned short>(handlerByVariableStart[variable.start]));
  for (int handler : stores) out.push_back(static_cast<unsigned short>(handler));
  return true;
}
