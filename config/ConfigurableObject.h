#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

class EnvPaths;

// One YAML configuration file in the "conf" folder of a configuration
// environment. It parses the file and keeps the selected node for its owner,
// which interprets the keys. One thread at a time uses an instance.
class ConfigurableObject {
 public:
  // Error: the file cannot be used. Warning: part of it was skipped and the
  // rest is used.
  enum LogLevel { Info = 0, Error = 1, Warning = 2 };

  ConfigurableObject(const EnvPaths& environment, std::string fileName);
  // rootPath: "/"-separated map keys that select the node handed to the
  // owner; empty selects the whole document.
  ConfigurableObject(const EnvPaths& environment, std::string fileName, std::string rootPath);
  // Shares the parsed document with `other`.
  ConfigurableObject(const ConfigurableObject& other) = default;
  ConfigurableObject& operator=(const ConfigurableObject&) = delete;

  // The environment's conf folder joined with the file name.
  std::string configFile() const;

  // Parses the file again. A missing file, or a root path that leads
  // nowhere, gives an empty root and true, silently. A well-formed file gives
  // the selected node, true and "Loading configuration file: " + path. A
  // file that cannot be read or parsed, or that is not a plain file, gives an
  // empty root, false and "Failed to load configuration file: " + path +
  // " (" + the reason + ")" at error level; a parse error's reason names its
  // line and column. A file larger than maxFileSize() is not read at all,
  // nor one whose flow collections ("[", "{") nest deeper than
  // MAX_FLOW_NESTING: the line of oversizeLine, or the failure line with
  // the place where the nesting went too deep. Never throws.
  bool load();

  // How deep "[" and "{" may nest in a configuration file. yaml-cpp reads a
  // file of nothing but "[" for seconds and hundreds of megabytes before it
  // gives up (1 MB: 7 s, 250 MB here); no configuration nests beyond a few
  // levels.
  static constexpr int MAX_FLOW_NESTING = 64;
  // Where `text` nests its flow collections deeper than MAX_FLOW_NESTING, as
  // "flow collections nest deeper than 64 levels at line L, column C", or ""
  // when they do not. Quoted texts and comments are skipped.
  static std::string nestingProblem(const std::string& text);
  // An exception of yaml-cpp as "line L, column C: " and its message (lines
  // and columns counted from 1), nesting past yaml-cpp's limit as
  // "collections nest too deep at line L, column C: the YAML reader stops at
  // N levels", any other by its text.
  static std::string reasonOf(const std::exception& e);

  // The largest configuration file the agent reads, in bytes. YAML parsing
  // takes about a hundred times a file's size in memory, and the JVM's
  // start waits for it: a 50 MB file held a start up for most of a minute.
  static constexpr uint64_t DEFAULT_MAX_FILE_SIZE = 1024 * 1024;
  static uint64_t maxFileSize();
  // Set while the configuration is built, before any file is read.
  static void setMaxFileSize(uint64_t bytes);
  // The error line for a file of `size` bytes over the limit.
  static std::string oversizeLine(const std::string& path, uint64_t size);
  // For a file read otherwise (a protobuf file at start-up): the error line
  // when the file at `path` is over the limit, else "" (also when it is
  // missing or cannot be asked).
  static std::string oversizeLine(const std::string& path);

  // The node of the last load(); an empty node before the first one.
  YAML::Node root() const;

  // true: messages go to the user log; false (the default): to the agent log.
  void useUserLog(bool useUserLog) { useUserLog_ = useUserLog; }
  void log(LogLevel level, const std::string& text) const;

  // The text of a scalar as it reads back from YAML: plain where that is
  // unambiguous, quoted otherwise. Written raw, a value holding ": " or a line
  // break would become other keys, and an empty one would read back as null.
  static std::string scalarText(const std::string& text);

 private:
  // Parses and walks the root path; throws on a malformed or unreadable file.
  bool parse(const std::string& path);

  const EnvPaths& environment_;
  std::string fileName_;
  std::string rootPath_;
  std::optional<YAML::Node> root_;
  bool useUserLog_;
};
