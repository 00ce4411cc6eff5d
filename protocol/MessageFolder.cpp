#include "protocol/MessageFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"
#include "platform/ProcessImpl.h"
#include "platform/ProcessLock.h"

namespace {

const char kLockPrefix[] = "kavrin.quenta.";
const char kLockSuffix[] = ".lock";
// Appended lines past which the own lines of files gone are dropped from
// the lock file (a line per hit sent: a long life sends many).
constexpr size_t COMPACT_AFTER_BYTES = 1 << 20;
// A clean-up of another process holds an id's lock for the time it takes
// to move or remove that id's files; far longer than that means something
// is wrong with it, and the process goes on without its lock.
constexpr std::chrono::seconds HOLD_LIMIT{5};

// Tells apart the processes that had the same id, and shared a lock file,
// at the same time: random, so that two namespaces never pick the same.
std::string newInstance() {
  unsigned long long value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    value = static_cast<unsigned long long>(std::time(nullptr)) ^
            (static_cast<unsigned long long>(::getpid()) << 32) ^ reinterpret_cast<uintptr_t>(&value);
  }
  static const char digits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = digits[value & 15];
  return text;
}

// The id of a lock file's name ("kavrin.quenta.<pid>.lock"), or -1.
long pidOfLockName(const std::string& name) {
  const size_t prefix = sizeof kLockPrefix - 1;
  const size_t suffix = sizeof kLockSuffix - 1;
  if (name.size() <= prefix + suffix || name.compare(0, prefix, kLockPrefix) != 0 ||
      name.compare(name.size() - suffix, suffix, kLockSuffix) != 0 || name.size() - prefix - suffix > 10) {
    return -1;
  }
  for (size_t i = prefix; i < name.size() - suffix; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return -1;
  }
  const long pid = std::strtol(name.c_str() + prefix, nullptr, 10);
  return pid > 0 && pid <= INT_MAX ? pid : -1;
}

// A word of a lock line: no blank, no line end.
std::string word(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (std::isspace(static_cast<unsigned char>(c))) c = '_';
  }
  return out.empty() ? "-" : out;
}

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string field; in >> field;) out.push_back(field);
  return out;
}

// The whole lines of a lock file's text: a line cut short by the writer's
// end counts as not written.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// A regular file of this user, looked at without following a link.
bool ownFile(const std::string& path, struct stat& info) {
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

bool removeOwnFile(const std::string& path) {
  struct stat info {};
  return ownFile(path, info) && ::unlink(path.c_str()) == 0;
}

}  // namespace

struct MessageFolder::Retained {
  std::string instance;
  unsigned long long inode = 0;
  std::string path;
  std::string name;
};

// The files and lock of one id, found by a listing of the folder.
struct MessageFolder::Ended {
  std::vector<std::string> files;
  bool locked = false;
  std::unique_ptr<ZizoDude::ProcessLock> claim;
};

MessageFolder::MessageFolder(const std::string& identity)
    : folder_(ComMessage::folder()),
      identity_(word(identity)),
      instance_(newInstance()),
      pid_(ZizoDude::ProcessImpl::id()) {
  if (folder_.empty()) return;
  lock_ = ZizoDude::ProcessLock::hold(lockPath(folder_, pid_), HOLD_LIMIT);
  if (!lock_) {
    ApplicationServices::logger().warning(
        "MessageFolder: cannot lock " + lockPath(folder_, pid_) +
        ": hits left unsent when this process is killed are not sent later");
    return;
  }
  lock_->append(instance_ + " collector " + identity_ + "\n");
  if (lock_->exclusive()) lock_->share();
}

MessageFolder::~MessageFolder() {
  release();
}

std::string MessageFolder::lockPath(const std::string& folder, long pid) {
  return folder + "/" + kLockPrefix + std::to_string(pid) + kLockSuffix;
}

void MessageFolder::noteRetained(const ComMessage& request) {
  const std::string& file = request.dataPath();
  if (file.empty() || file == ComMessage::INVALID_PATH || request.api().empty()) return;
  std::lock_guard<std::mutex> guard(lockUse_);
  if (!lock_) return;
  appendRetained(request);
  compactIfLarge();
}

void MessageFolder::appendRetained(const ComMessage& request) {
  const std::string& file = request.dataPath();
  struct stat info {};
  if (!ownFile(file, info)) return;
  const std::string line = instance_ + " retained " + std::to_string(info.st_ino) + " " +
                           word(request.api()) + " " + file.substr(file.rfind('/') + 1) + "\n";
  lock_->append(line);
  written_ += line.size();
}

void MessageFolder::compactIfLarge() {
  if (written_ < COMPACT_AFTER_BYTES) return;
  written_ = 0;
  // Only while no other process of this id appends to the file.
  if (!lock_->tryExclusive()) return;
  std::string kept;
  std::set<std::string> seen;
  for (const std::string& line : lines(lock_->read())) {
    const std::vector<std::string> f = fields(line);
    if (f.size() == 5 && f[0] == instance_ && f[1] == "retained") {
      struct stat info {};
      if (!ownFile(folder_ + "/" + f[4], info) || std::to_string(info.st_ino) != f[2]) continue;
    }
    if (seen.insert(line).second) kept += line + "\n";
  }
  lock_->rewrite(kept);
  lock_->share();
}

MessageFolder::Swept MessageFolder::sweep(const std::string& path, ComMessage::Callback callback,
                                          ComMessage::Retainer* retainer) {
  Swept out;
  std::lock_guard<std::mutex> guard(lockUse_);
  if (!lock_) return out;
  // The ids with files or a lock here, then each one's lock taken where no
  // process holds it: from then on no process of that id makes a file, and
  // a second listing finds all it left.
  std::map<long, Ended> ids;
  auto list = [this, &ids](bool locks) {
    DIR* dir = ::opendir(folder_.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      const long pid = ComMessage::pidOfFileName(name);
      if (pid > 0) {
        if (!locks) ids[pid].files.push_back(name);
      } else if (locks) {
        const long locked = pidOfLockName(name);
        if (locked > 0) ids[locked].locked = true;
      }
    }
    ::closedir(dir);
  };
  list(true);
  list(false);
  for (auto& [pid, ended] : ids) {
    ended.files.clear();
    if (pid == pid_) continue;
    bool created = false;
    ended.claim = ZizoDude::ProcessLock::claim(lockPath(folder_, pid), true, &created);
    // Without a lock file the files are an older agent's, which locks
    // nothing: its id still says whether it runs.
    if (ended.claim && created && ZizoDude::ProcessImpl::isProcessRunning(static_cast<int>(pid), false)) {
      ended.claim->remove();
      ended.claim.reset();
    }
  }
  list(false);
  for (auto& [pid, ended] : ids) {
    if (!ended.claim) continue;
    // Another identity's hits stay for its own next start, with the lines
    // that let it find them; the lock goes once nothing is left.
    const std::string kept = settle(ended.claim->read(), ended.files, path, callback, retainer, out);
    if (kept.empty()) {
      ended.claim->remove();
    } else {
      ended.claim->rewrite(kept);
      ended.claim->release();
    }
  }

  // This id: earlier processes that had it left their lines in the lock
  // file, and perhaps files. Settled only while no other process of the id
  // holds the lock (in another namespace it may be making files now); this
  // process's own files are the tracked ones.
  if (!lock_->tryExclusive()) return out;
  std::string theirs;
  for (const std::string& line : lines(lock_->read())) {
    const std::vector<std::string> f = fields(line);
    if (f.empty() || f[0] != instance_) theirs += line + "\n";
  }
  std::vector<std::string> left;
  auto self = ids.find(pid_);
  if (self != ids.end()) {
    for (const std::string& name : self->second.files) {
      if (!ComMessage::tracked(folder_ + "/" + name)) left.push_back(name);
    }
  }
  if (!theirs.empty() || !left.empty()) {
    const std::string kept = settle(theirs, left, path, callback, retainer, out);
    // This process's lines, with those of the files it adopted just now,
    // and those of another identity's files left here.
    std::string ours;
    for (const std::string& line : lines(lock_->read())) {
      const std::vector<std::string> f = fields(line);
      if (!f.empty() && f[0] == instance_) ours += line + "\n";
    }
    lock_->rewrite(ours + kept);
  }
  lock_->share();
  return out;
}

std::string MessageFolder::settle(const std::string& lockText, const std::vector<std::string>& files,
                                  const std::string& path, ComMessage::Callback callback,
                                  ComMessage::Retainer* retainer, Swept& out) {
  std::map<std::string, std::string> identities;
  std::vector<Retained> retained;
  for (const std::string& line : lines(lockText)) {
    const std::vector<std::string> f = fields(line);
    if (f.size() == 3 && f[1] == "collector") {
      identities[f[0]] = f[2];
    } else if (f.size() == 5 && f[1] == "retained" && f[3] == path) {
      Retained r;
      r.instance = f[0];
      r.inode = std::strtoull(f[2].c_str(), nullptr, 10);
      r.path = f[3];
      r.name = f[4];
      retained.push_back(r);
    }
  }
  const std::set<std::string> present(files.begin(), files.end());
  std::set<std::string> settled;
  // The lines of the files left for another identity, by instance.
  std::map<std::string, std::string> keptLines;
  const time_t now = std::time(nullptr);
  for (const Retained& r : retained) {
    // Only a file of the listing: a name from the lock file never leads
    // anywhere else.
    if (present.count(r.name) == 0 || settled.count(r.name) != 0) continue;
    const std::string file = folder_ + "/" + r.name;
    struct stat info {};
    // Another file under the name of one sent long ago is removed as a
    // leftover below.
    if (!ownFile(file, info) || info.st_ino != r.inode) continue;
    settled.insert(r.name);
    auto identity = identities.find(r.instance);
    int* reason = nullptr;
    if (identity == identities.end() || info.st_size <= 0 || ::access(file.c_str(), R_OK) != 0) {
      reason = &out.unreadable;
    } else if (now - info.st_mtime > std::chrono::duration_cast<std::chrono::seconds>(MAX_AGE).count()) {
      // Whoever it was for: a leftover never outlives the bound.
      reason = &out.tooOld;
    } else if (identity->second != identity_) {
      keptLines[r.instance] +=
          r.instance + " retained " + std::to_string(r.inode) + " " + r.path + " " + r.name + "\n";
      ++out.leftForOthers;
      continue;
    }
    if (reason == nullptr) {
      const ComMessage adopted = ComMessage::adoptFile(file, path, callback, retainer);
      if (!adopted.dataPath().empty()) {
        out.adopted.push_back(adopted);
        appendRetained(adopted);
        continue;
      }
      reason = &out.unreadable;
    }
    ::unlink(file.c_str());
    ++*reason;
  }
  for (const std::string& name : files) {
    if (settled.count(name) == 0 && removeOwnFile(folder_ + "/" + name)) ++out.removed;
  }
  std::string kept;
  for (const auto& [instance, retainedLines] : keptLines)
    kept += instance + " collector " + identities[instance] + "\n" + retainedLines;
  return kept;
}

void MessageFolder::release() {
  std::lock_guard<std::mutex> guard(lockUse_);
  if (!lock_) return;
  // Another process of this id runs: the file is its too.
  if (!lock_->tryExclusive()) {
    lock_.reset();
    return;
  }
  // Lines of earlier processes of the id that no sweep settled still name
  // files worth sending: they stay, without this process's lines.
  std::string theirs;
  bool retained = false;
  for (const std::string& line : lines(lock_->read())) {
    const std::vector<std::string> f = fields(line);
    if (f.empty() || f[0] == instance_) continue;
    theirs += line + "\n";
    retained = retained || (f.size() == 5 && f[1] == "retained");
  }
  if (retained) {
    lock_->rewrite(theirs);
    lock_->release();
  } else {
    lock_->remove();
  }
  lock_.reset();
}
