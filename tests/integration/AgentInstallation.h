// A private installation of the agent for one JVM run: <root>/agent holds
// the loader, the agent library and (unless left out) rt_sup.jar,
// <root>/resources the default files, <root>/home the JVM's HOME, with
// configuration files of the user environment when given.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/TempDir.h"

namespace ostrel_test {

struct AgentInstallation {
  TempDir dir;
  std::string agentDir;
  std::string home;

  explicit AgentInstallation(bool withRtSup = true, const std::map<std::string, std::string>& userConf = {}) {
    namespace fs = std::filesystem;
    agentDir = dir.path() + "/agent";
    home = dir.path() + "/home";
    fs::create_directories(agentDir);
    fs::create_directories(dir.path() + "/resources");
    fs::create_directories(home);
    fs::copy_file(OSTREL_TEST_QUENTA, agentDir + "/libQuenta.so");
    fs::copy_file(OSTREL_TEST_OSTREL, agentDir + "/libOstrel.so");
    if (withRtSup) fs::copy_file(OSTREL_TEST_RT_SUP, agentDir + "/rt_sup.jar");
    for (const char* name : {"filters.proto.default", "duzara.proto.default"}) {
      fs::copy_file(std::string(OSTREL_TEST_RESOURCES) + "/" + name, dir.path() + "/resources/" + name);
    }
    if (!userConf.empty()) fs::create_directories(home + "/.kavrin/conf");
    for (const auto& file : userConf) std::ofstream(home + "/.kavrin/conf/" + file.first) << file.second;
  }

  std::string loader() const { return agentDir + "/libQuenta.so"; }
  std::string agentLibrary() const { return agentDir + "/libOstrel.so"; }
  // Puts another build of the agent library (a test build) in place.
  void replaceAgentLibrary(const std::string& path) const {
    std::filesystem::copy_file(path, agentLibrary(), std::filesystem::copy_options::overwrite_existing);
  }
  std::string logsDir() const { return home + "/.kavrin/logs"; }
  // The init log of the user lines lands in the installation too.
  std::map<std::string, std::string> environment() const { return {{"HOME", home}, {"TMPDIR", dir.path()}}; }

  // The agent log files written under this HOME, concatenated.
  std::string agentLog() const { return logFiles("agent."); }
  // The files of the log folder whose names begin with `prefix`, concatenated.
  std::string logFiles(const std::string& prefix) const {
    namespace fs = std::filesystem;
    std::string all;
    std::error_code error;
    if (!fs::is_directory(logsDir(), error)) return all;
    for (const auto& entry : fs::directory_iterator(logsDir(), error)) {
      if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }
};

}  // namespace ostrel_test
