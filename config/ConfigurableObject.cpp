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

// The whole content of a plain file. The file is opened without waiting and
// checked on the open descriptor: a named pipe put in place of a settings
// file would otherwise block the JVM's start-up for good, and a check by path
// before opening could be raced. A file over the size limit is refused before
// a byte is read, and one that grows past it while read is refused too.
std::string readPlainFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status;
  if (::fstat(fd, &status) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot stat " + path);
  if (!S_ISREG(status.st_mode)) throw std::runtime_error("not a plain file: " + path);
  const uint64_t limit = ConfigurableObject::maxFileSize();
  if (static_cast<uint64_t>(status.st_size) > limit)
    throw Oversize(ConfigurableObject::oversizeLine(path, static_cast<uint64_t>(status.st_size)));
  std::string content;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path);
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
  try {
    path = configFile();
    return parse(path);
  } catch (const Oversize& e) {
    oversize = e.what();
  } catch (...) {
    // yaml-cpp reports malformed documents, too deep nesting and undefined
    // aliases by throwing; none of it may leave towards the JVM.
  }
  try {
    root_.emplace();
    if (!oversize.empty()) log(Error, oversize);
    log(Error, "Failed to load configuration file: " + path);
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
  YAML::Node document = YAML::Load(readPlainFile(path));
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
    } else {
      UserLogger::info(text);
    }
    return;
  }
  MirvaneLogger& logger = ApplicationServices::logger();
  if (level == Error) {
    logger.error(text);
  } else {
    logger.information(text);
  }
}

std::string ConfigurableObject::scalarText(const std::string& text) {
  YAML::Emitter out;
  out << text;
  return out.c_str();
}
