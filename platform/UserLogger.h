#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// The few lines the person running the JVM is meant to see while the agent
// loads and unloads. Silent by default: lines go to the init log file
// "kavrin.quenta.<pid>.init.log" in the temporary folder, and only the first
// error is announced on the console, with its text. With user logging on,
// lines go to standard output (errors to standard error).
class UserLogger {
 public:
  // Chooses the init log file. Called once, before the first line.
  static void initialize();
  // Closes the init log file and deletes it unless an error was reported.
  static void close();
  // The configuration is built: silence is decided again from it. The
  // first lines are written before any configuration exists (so to the init
  // log file); when user logging turns out to be on, they are shown on the
  // console after all and the file goes.
  static void configurationReady();

  static void debug(const std::string& text);
  static void info(const std::string& text);
  static void warn(const std::string& text);
  static void error(const std::string& text);
  static void internalLog(std::ostream& stream, const std::string& text);
  // Local time as "%Y-%m-%d %H:%M:%S " (with the trailing blank); empty when
  // it cannot be formatted.
  static std::string timestamp();

 private:
  static void decideSilence();
  static bool writeToFile(const std::string& line);
  static bool openLogFile();

  // Atomic: lines also come from the sender thread and settings updates.
  static std::atomic<bool> _isSilent;
  static std::atomic<bool> _isSilentInitialized;
  static std::atomic<bool> _removeOnClose;
  static std::filesystem::path _logFile;
  // The console form of the lines written before the configuration was
  // ready (a handful), and whether each was an error.
  static std::vector<std::pair<bool, std::string>> _earlyLines;
  static bool _configurationReady;
  // The init log file, created by us at its first line (-1 before and after).
  static int _fd;
  static bool _fileCreated;
  static std::mutex _fileMutex;
};
