#pragma once

// A page source for tests that hands out a given number of pages and then
// fails, as mmap does when memory runs out; restores mmap when it goes.

#include "platform/PageDirectory.h"

#include <atomic>

namespace PageSourceSupport {

inline std::atomic<int>& pagesLeft() {
  static std::atomic<int> left{0};
  return left;
}

class FailingPages {
 public:
  // Lets `pages` more pages be mapped, then fails every request.
  explicit FailingPages(int pages) {
    pagesLeft().store(pages);
    previous_ = ZizoDude::PageDirectory::setPageSource(&FailingPages::page);
    real() = previous_;
  }
  ~FailingPages() { ZizoDude::PageDirectory::setPageSource(previous_); }
  FailingPages(const FailingPages&) = delete;
  FailingPages& operator=(const FailingPages&) = delete;

 private:
  static ZizoDude::PageDirectory::PageSource& real() {
    static ZizoDude::PageDirectory::PageSource source = nullptr;
    return source;
  }
  static void* page() { return pagesLeft().fetch_sub(1) > 0 ? real()() : nullptr; }

  ZizoDude::PageDirectory::PageSource previous_;
};

}  // namespace PageSourceSupport
