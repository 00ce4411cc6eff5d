/*
 * Grows and reads a chain of directory pages that lead to data pages. addPages links each page
 * only after mapping it, and dataPage follows the same links without a lock, meeting either null
 * or a usable page.
 */
#include "platform/PageDirectory.h"

#include <sys/mman.h>

#include <atomic>

namespace ZizoDude {

namespace {

long long* loadWord(long long* word) {
  // Pairs with the release store in publishWord: a reader that sees the address also sees what was
  // written before it was published.
  return reinterpret_cast<long long*>(__atomic_load_n(word, __ATOMIC_ACQUIRE));
}

void publishWord(long long* word, long long* page) {
  __atomic_store_n(word, reinterpret_cast<long long>(page), __ATOMIC_RELEASE);
}

void* mapAnonymousPage() {
  void* page =
      mmap(nullptr, PageDirectory::kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : page;
}

std::atomic<PageDirectory::PageSource> pageSource{&mapAnonymousPage};

}  // namespace

long long* PageDirectory::mapPage() {
  return static_cast<long long*>(pageSource.load(std::memory_order_acquire)());
}

PageDirectory::PageSource PageDirectory::setPageSource(PageSource source) {
  // A null source puts mmap back.
  return pageSource.exchange(source == nullptr ? &mapAnonymousPage : source, std::memory_order_acq_rel);
}

int PageDirectory::addPages(long long* directory, int existing, int n) {
  if (directory == nullptr || existing < 0 || n <= 0) return 0;
  // Walk to the directory that holds the next free entry.
  long long* last = directory;
  int held = existing;
  // Stops on a full directory rather than past it, since its successor may not exist yet: 1022
  // existing pages end at the second directory with held = 511.
  while (held > kPagesPerDirectory) {
    long long* next = loadWord(&last[0]);
    if (next == nullptr) return 0;  // chain shorter than the page count: never happens
    last = next;
    held -= kPagesPerDirectory;
  }
  int added = 0;
  for (; added < n; ++added) {
    if (held == kPagesPerDirectory) {
      long long* next = loadWord(&last[0]);
      // The link may already be set, when an earlier call added the directory and then failed to
      // map a data page; it is reused.
      if (next == nullptr) {
        next = mapPage();
        if (next == nullptr) break;
        publishWord(&last[0], next);
      }
      last = next;
      held = 0;
    }
    long long* data = mapPage();
    if (data == nullptr) break;
    // Word 0 is the link, so data entries start at word 1.
    publishWord(&last[held + 1], data);
    ++held;
  }
  return added;
}

long long* PageDirectory::dataPage(long long* directory, int page) {
  if (directory == nullptr || page < 0) return nullptr;
  long long* current = directory;
  for (int d = page / kPagesPerDirectory; d > 0; --d) {
    current = loadWord(&current[0]);
    if (current == nullptr) return nullptr;
  }
  // Page 511 takes one hop and then word 1; page 510 is word 511 of the first directory.
  return loadWord(&current[page % kPagesPerDirectory + 1]);
}

}  // namespace ZizoDude
