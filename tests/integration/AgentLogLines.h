// The agent log read back line by line: the thread that wrote each line and
// its text, and the periodic diagnostics passes ("DIAG: " lines) in it.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel_test {

struct AgentLogLine {
  std::string thread;  // the thread id of the line's " - TID-" part
  std::string text;    // what follows the level tag
};

// The lines of the agent log that begin a log entry; the continuation lines
// of a multi-line entry (the memory maps) are left out.
inline std::vector<AgentLogLine> agentLogLines(const std::string& log) {
  static const std::regex entry(R"(^\[[^\]]* - TID-(\S+) *- *[A-Z]+\] (.*)$)");
  std::vector<AgentLogLine> out;
  std::istringstream in(log);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, entry)) out.push_back({m[1], m[2]});
  }
  return out;
}

// The lines of one diagnostics pass, in the order the agent writes them
// with the capture engine on.
inline const std::vector<std::string>& diagnosticsOrder() {
  static const std::vector<std::string> order = {
      "DIAG: CPU: ", "DIAG: VM MEM: ",      "DIAG: MP (n|i|u|c|max|t): ", "DIAG: GC (n|c|t|pn): ",
      "DIAG: CL: ",  "DIAG: GT: ",          "DIAG: GC stats: ",           "DIAG: CLF: ",
      "DIAG: PI: ",  "DIAG: PROCESS MEM: ", "DIAG: MEMORY MAPS: ",        "DIAG: NHSM: ",
      "DIAG: TC: ",  "DIAG: TE: "};
  return order;
}

// The diagnostics passes of the log: for each, the names (the prefixes of
// diagnosticsOrder()) of its lines in the order written; a pass begins at
// each CPU line. A "DIAG: " line of no known kind is named by its text.
// With `thread` given, only that thread's lines count.
inline std::vector<std::vector<std::string>> diagnosticsPasses(const std::vector<AgentLogLine>& lines,
                                                               const std::string& thread = "") {
  std::vector<std::vector<std::string>> passes;
  for (const AgentLogLine& line : lines) {
    if (line.text.rfind("DIAG: ", 0) != 0 || (!thread.empty() && line.thread != thread)) continue;
    std::string name = line.text;
    for (const std::string& prefix : diagnosticsOrder()) {
      if (line.text.rfind(prefix, 0) == 0) name = prefix;
    }
    if (name == diagnosticsOrder().front() || passes.empty()) passes.emplace_back();
    passes.back().push_back(name);
  }
  return passes;
}

}  // namespace ostrel_test
