#pragma once

// The paging shared by the two slot arrays: 4,096-byte pages of 512 64-bit
// words. A directory page links the next directory in word 0 and addresses up
// to 511 data pages in words 1-511, so data page p is entry (p mod 511) + 1 of
// the (p / 511)-th directory in the chain. Pages are never unmapped: slot
// addresses are handed out and used without locks for the life of the
// process.
//
// Directory words are read without locks while a grower (which holds its
// array's mutex) fills new entries, so every directory access is atomic and a
// data page's address is published only after the page is mapped.

#include <cstddef>

namespace ZizoDude {

class PageDirectory {
 public:
  static constexpr std::size_t kPageBytes = 4096;
  static constexpr int kSlotsPerPage = 512;
  static constexpr int kPagesPerDirectory = 511;

  // One zeroed anonymous private read-write page; null when it cannot be
  // mapped.
  static long long* mapPage();

  // Maps n more data pages after the `existing` ones already linked from
  // `directory`, adding directory pages when the last one is full. Stops at
  // the first page that cannot be mapped; answers how many were added.
  // Callers serialise growth.
  static int addPages(long long* directory, int existing, int n);

  // The data page `page`, or null when it is not (yet) mapped.
  static long long* dataPage(long long* directory, int page);

  // Where pages come from: mmap, unless a test puts in a source that fails
  // on purpose (running out of memory cannot be provoked reliably otherwise).
  // Answers the source it replaced.
  using PageSource = void* (*)();
  static PageSource setPageSource(PageSource source);
};

}  // namespace ZizoDude
