// Watches a JVM's temporary folder while it runs and keeps the size of the
// largest agent message file seen there: a collector reply stored past its
// bound shows as a file over it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

namespace ostrel_test {

class MessageFileWatch {
 public:
  // Looks every 20 ms until destroyed. A file that grows and goes between
  // two looks is missed; a reply of hundreds of megabytes takes far longer
  // than that to write over the loopback.
  explicit MessageFileWatch(std::string folder)
      : folder_(std::move(folder)), thread_([this] {
          while (!stop_.load()) {
            look();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~MessageFileWatch() {
    stop_.store(true);
    thread_.join();
  }
  MessageFileWatch(const MessageFileWatch&) = delete;
  MessageFileWatch& operator=(const MessageFileWatch&) = delete;

  // The largest message file's size seen so far, in bytes.
  std::uintmax_t largest() const { return largest_.load(); }

 private:
  void look() {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("kavrin.quenta.", 0) != 0 || name.size() < 4 ||
          name.compare(name.size() - 4, 4, ".msg") != 0)
        continue;
      std::error_code gone;
      const std::uintmax_t size = std::filesystem::file_size(it->path(), gone);
      if (!gone && size > largest_.load()) largest_.store(size);
    }
  }

  const std::string folder_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uintmax_t> largest_{0};
  std::thread thread_;
};

}  // namespace ostrel_test
