#include "config/ConfigurableObject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <yaml-cpp/depthguard.h>

#include "config/AgentConfigParams.h"
#include "config/EnvPaths.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"
#include "platform/StringUtil.h"
#include "platform/UserLogger.h"

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> maxSize{ConfigurableObject::DEFAULT_MAX_FILE_SIZE};

// A file over the size limit: what() is the line that says so.
class Oversize : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file that cannot be used: what() says why, without the path.
class Unusable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string systemReason(const char* what, int code) {
  return std::string(what) + ": " + std::generic_category().message(code);
}

// The whole content of a plain file. The file is opened without waiting and
// checked on the open descriptor: a named pipe put in place of a settings
// file would otherwise block the JVM's start-up for good, and a check by path
// before opening could be raced. A file over the size limit is refused before
// a byte is read, and one that grows past it while read is refused too.
std::string readPlainFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Unusable(systemReason("it cannot be opened", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status;
  if (::fstat(fd, &status) != 0) throw Unusable(systemReason("it cannot be examined", errno));
  if (!S_ISREG(status.st_mode)) throw Unusable("it is not a plain file");
  const uint64_t limit = ConfigurableObject::maxFileSize();
  if (static_cast<uint64_t>(status.st_size) > limit)
    throw Oversize(ConfigurableObject::oversizeLine(path, static_cast<uint64_t>(status.st_size)));
  std::string content;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Unusable(systemReason("it cannot be read", errno));
    }
    if (got == 0) break;
    content.append(buffer.data(), static_cast<size_t>(got));
    if (content.size() > limit) throw Oversize(ConfigurableObject::oversizeLine(path, content.size()));
  }
  return content;
}

}  // namespace

ConfigurableObject::ConfigurableObject(const EnvPaths& environment, std::string fileName)
    : ConfigurableObject(environment, std::move(fileName), std::string()) {}

ConfigurableObject::ConfigurableObject(const EnvPaths& environment, std::string fileName,
                                       std::string rootPath)
    : environment_(environment),
      fileName_(std::move(fileName)),
      rootPath_(std::move(rootPath)),
      useUserLog_(false) {}

std::string ConfigurableObject::configFile() const {
  return (environment_.config() / fileName_).string();
}

YAML::Node ConfigurableObject::root() const {
  return root_ ? *root_ : YAML::Node();
}

bool ConfigurableObject::load() {
  root_.reset();
  std::string path;
  std::string oversize;
  std::string reason;
  try {
    path = configFile();
    return parse(path);
  } catch (const Oversize& e) {
    oversize = e.what();
  } catch (const YAML::Exception& e) {
    // yaml-cpp reports malformed documents, too deep nesting and undefined
    // aliases by throwing; none of it may leave towards the JVM.
    reason = reasonOf(e);
  } catch (const Unusable& e) {
    reason = e.what();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  try {
    root_.emplace();
    if (!oversize.empty()) {
      // That line names the file, its size and what is done about it.
      log(Error, oversize);
      return false;
    }
    log(Error, "Failed to load configuration file: " + path + (reason.empty() ? "" : " (" + reason + ")"));
  } catch (...) {
  }
  return false;
}

uint64_t ConfigurableObject::maxFileSize() {
  return maxSize.load(std::memory_order_relaxed);
}

void ConfigurableObject::setMaxFileSize(uint64_t bytes) {
  maxSize.store(bytes, std::memory_order_relaxed);
}

std::string ConfigurableObject::oversizeLine(const std::string& path, uint64_t size) {
  return "Configuration file " + path + " is " + std::to_string(size) + " bytes, over the limit of " +
         std::to_string(maxFileSize()) + " bytes (" + AgentConfigParams::MAA_MAX_CONFIG_FILE_SIZE +
         "); it is not read.";
}

std::string ConfigurableObject::oversizeLine(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || static_cast<uint64_t>(status.st_size) <= maxFileSize()) return "";
  return oversizeLine(path, static_cast<uint64_t>(status.st_size));
}

bool ConfigurableObject::parse(const std::string& path) {
  std::error_code ignored;
  fs::file_type type = fs::status(path, ignored).type();
  if (type == fs::file_type::not_found || type == fs::file_type::none) {
    root_.emplace();
    return true;
  }
  const std::string text = readPlainFile(path);
  const std::string nesting = nestingProblem(text);
  if (!nesting.empty()) throw Unusable(nesting);
  YAML::Node document = YAML::Load(text);
  // Look-ups go through const nodes: yaml-cpp's non-const operator[] would
  // add the missing key to the document. A key applied to a scalar throws.
  YAML::Node current = document;
  for (const std::string& key : StringUtil::split(rootPath_, "/", 0)) {
    const YAML::Node parent = current;
    const YAML::Node child = parent[key];
    if (!child.IsDefined()) {
      root_.emplace();
      return true;
    }
    // reset() rebinds the handle; assignment would overwrite the node.
    current.reset(child);
  }
  root_.emplace(current);
  log(Info, "Loading configuration file: " + path);
  return true;
}

void ConfigurableObject::log(LogLevel level, const std::string& text) const {
  if (useUserLog_) {
    if (level == Error) {
      UserLogger::error(text);
    } else if (level == Warning) {
      UserLogger::warn(text);
    } else {
      UserLogger::info(text);
    }
    return;
  }
  MirvaneLogger& logger = ApplicationServices::logger();
  if (level == Error) {
    logger.error(text);
  } else if (level == Warning) {
    logger.warning(text);
  } else {
    logger.information(text);
  }
}

std::string ConfigurableObject::reasonOf(const std::exception& e) {
  const auto* yaml = dynamic_cast<const YAML::Exception*>(&e);
  if (yaml == nullptr) return e.what();
  // yaml-cpp's own message, with the place in the file as a person counts it.
  const std::string at = yaml->mark.is_null() ? std::string()
                                              : "line " + std::to_string(yaml->mark.line + 1) + ", column " +
                                                    std::to_string(yaml->mark.column + 1);
  if (const auto* deep = dynamic_cast<const YAML::DeepRecursion*>(yaml)) {
    // yaml-cpp 0.7 gives up on nesting with the message of a file it cannot
    // open, "bad file". Block collections reach its limit (500 levels) in a
    // kilobyte of "- - - ..." that the flow check never sees.
    return "collections nest too deep" + (at.empty() ? std::string() : " at " + at) +
           ": the YAML reader stops at " + std::to_string(deep->depth()) + " levels";
  }
  if (at.empty()) return yaml->msg;
  return at + ": " + yaml->msg;
}

std::string ConfigurableObject::nestingProblem(const std::string& text) {
  int depth = 0;
  size_t line = 1;
  size_t column = 0;
  char quote = 0;
  bool comment = false;
  bool afterBlank = true;
  // The previous character opened a collection or separated its items: a
  // token may begin right after it. After anything else a "[" belongs to a
  // plain text ("a: x[1]").
  bool afterIndicator = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
      comment = false;
    }
    const bool tokenStart = afterBlank || afterIndicator;
    const bool blankBefore = afterBlank;
    afterBlank = c == '\n' || c == ' ' || c == '\t' || c == '\r';
    afterIndicator = false;
    if (comment) continue;
    if (quote != 0) {
      if (quote == '"' && c == '\\' && i + 1 < text.size()) {
        // An escaped character, a quote among them.
        ++i;
        ++column;
        if (text[i] == '\n') {
          ++line;
          column = 0;
        }
      } else if (c == quote) {
        quote = 0;
      }
      afterBlank = false;
      continue;
    }
    // Indicators count only where a token may begin: "it's" and "a[1]" are
    // plain texts in a block.
    if (c == '#' && blankBefore) {
      comment = true;
    } else if ((c == '\'' || c == '"') && tokenStart) {
      quote = c;
    } else if ((c == '[' || c == '{') && tokenStart) {
      if (++depth > MAX_FLOW_NESTING) {
        return "flow collections nest deeper than " + std::to_string(MAX_FLOW_NESTING) + " levels at line " +
               std::to_string(line) + ", column " + std::to_string(column);
      }
      afterIndicator = true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Inside a flow collection these always close one.
      --depth;
    } else if (c == ',' && depth > 0) {
      afterIndicator = true;
    }
  }
  return "";
}

std::string ConfigurableObject::scalarText(const std::string& text) {
  YAML::Emitter out;
  out << text;
  return out.c_str();
}
