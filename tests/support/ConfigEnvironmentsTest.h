#pragma once

// A fixture for managers of one configuration file in the three
// configuration environments (user, shared and the user's backend) inside a
// temporary folder, with the default files the build delivers in its
// resources folder, the application's captured log and its error lines.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/AgentLogLines.h"
#include "config/EnvPaths.h"
#include "config/SettingsUpdateHelper.h"
#include "platform/LogCapture.h"
#include "platform/TempFolder.h"

template <class Environments>
class ConfigEnvironmentsTest : public ::testing::Test {
 protected:
  static constexpr const char* kBuiltResources = OSTREL_BINARY_DIR "/resources";

  ConfigEnvironmentsTest(const char* name, const char* fileName)
      : app_(name),
        fileName_(fileName),
        user_("user", folder_.file("user"), true),
        shared_("shared", folder_.file("shared"), false),
        backend_("backend", folder_.file("user/backend"), false) {
    user_.setup();
    shared_.setup();
    backend_.setup();
    environments_.user = &user_;
    environments_.shared = &shared_;
    environments_.backend = &backend_;
    environments_.resourcesDir = kBuiltResources;
  }
  ~ConfigEnvironmentsTest() override { SettingsUpdateHelper::reset(); }

  // The managed file in one environment.
  std::string path(const EnvPaths& env) const { return (env.config() / fileName_).string(); }
  void write(const EnvPaths& env, const std::string& content) const {
    std::ofstream(path(env), std::ios::binary) << content;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& entry : app_.capture().entries())
      if (entry.priority == Poco::Message::PRIO_ERROR) out.push_back(agentLogText(entry));
    return out;
  }

  TempFolder folder_;
  mutable TestApplicationServices app_;
  std::string fileName_;
  EnvPaths user_;
  EnvPaths shared_;
  EnvPaths backend_;
  Environments environments_;
};
