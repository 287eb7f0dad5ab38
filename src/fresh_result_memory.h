// How rbf_kernel() has the system map a large fresh result in before
// writing it; nothing here changes a value.
#ifndef QUILLMARSH_FRESH_RESULT_MEMORY_H
#define QUILLMARSH_FRESH_RESULT_MEMORY_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quillmarsh {
namespace {

// Most of what a fresh result of several MB costs is the operating system
// faulting its memory in, page by page. Linux can fault in the 2 MB-aligned
// interior of the block in a few calls, between which Ctrl-C is checked, and
// in huge pages of 2 MB, each a fraction of the cost of 512 small ones, where
// it has free 2 MB blocks at hand. Where it has none, a huge page asked for
// means compacting memory first, which can stall far longer than small
// pages take; and on a virtual machine whose host takes back the free 2 MB
// blocks of its guest (free page reporting), a block freed more than a
// second ago has to be backed by the host again, and faults in slower than
// small pages. So, where huge pages are given only to memory that asks for
// them (the "madvise" setting), the first 2 MB of the interior is faulted
// in with small pages to set the pace, huge pages are asked for the rest as
// far as the free 2 MB blocks that the kernel lists reach, and no more once
// a part faults in slower than that pace. Where they are given to all memory
// ("always"), asking would only add the compaction that the defrag setting
// keeps for memory that asks; where they are off, it does nothing. Memory
// that R's allocator hands out again is already in place and is left as it
// is. All of it is advice: a kernel that refuses it changes nothing.
const std::size_t kLargeResultBytes = std::size_t{4} << 20;
const std::uintptr_t kAlignmentBytes = std::uintptr_t{2} << 20;
const std::uintptr_t kPrefaultBytes = std::uintptr_t{4} << 20;

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)

// Whether transparent huge pages go only to memory that asks for them.
bool huge_pages_on_request() {
  std::FILE* setting = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  if (setting == nullptr) return false;
  char line[128] = "";
  const bool read = std::fgets(line, sizeof line, setting) != nullptr;
  std::fclose(setting);
  return read && std::strstr(line, "[madvise]") != nullptr;
}

// The bytes in the free blocks of 2 MB or more that /proc/buddyinfo lists:
// for each zone, how many free blocks of 2^order pages there are, by order.
std::size_t free_huge_block_bytes() {
  std::FILE* buddyinfo = std::fopen("/proc/buddyinfo", "r");
  if (buddyinfo == nullptr) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  int huge_order = 0;
  while (page > 0 && (static_cast<std::uintptr_t>(page) << huge_order) < kAlignmentBytes) ++huge_order;
  std::size_t blocks = 0;
  char line[512];
  while (std::fgets(line, sizeof line, buddyinfo) != nullptr) {
    char* counts = std::strstr(line, "zone");
    if (counts == nullptr) continue;
    counts += 4;
    while (*counts == ' ') ++counts;
    while (*counts != ' ' && *counts != '\0') ++counts;
    for (int order = 0;; ++order) {
      char* after = nullptr;
      const unsigned long count = std::strtoul(counts, &after, 10);
      if (after == counts) break;
      counts = after;
      if (order >= huge_order) blocks += static_cast<std::size_t>(count) << (order - huge_order);
    }
  }
  std::fclose(buddyinfo);
  return blocks * kAlignmentBytes;
}

#if defined(QUILLMARSH_HUGE_PAGES)
// make bench builds the package with huge pages asked for always (1) or
// never (0) after the first 2 MB, to show what either would cost beside the
// rule.
std::size_t huge_page_bytes(std::size_t bytes) { return QUILLMARSH_HUGE_PAGES ? bytes : 0; }
const bool kStopAskingWhenSlow = false;
#else
std::size_t huge_page_bytes(std::size_t bytes) {
  return huge_pages_on_request() ? std::min(bytes, free_huge_block_bytes()) : 0;
}
const bool kStopAskingWhenSlow = true;
#endif

// Faults in [at, at + length); returns the seconds that took.
double populate_seconds(std::uintptr_t at, std::uintptr_t length) {
  const auto started = std::chrono::steady_clock::now();
  madvise(reinterpret_cast<void*>(at), length, MADV_POPULATE_WRITE);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  return took.count();
}

// Faults in a fresh result of `bytes` at `data` before it is written.
void prepare_fresh_result(double* data, std::size_t bytes) {
  if (bytes < kLargeResultBytes) return;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kAlignmentBytes - 1) & ~(kAlignmentBytes - 1);
  const std::uintptr_t end = (start + bytes) & ~(kAlignmentBytes - 1);
  if (begin >= end) return;
  unsigned char resident = 0;
  if (mincore(reinterpret_cast<void*>(begin), 1, &resident) == 0 && (resident & 1)) return;
  const std::uintptr_t paced = begin + kAlignmentBytes;
  std::uintptr_t huge_end = paced + (huge_page_bytes(end - paced) & ~(kAlignmentBytes - 1));
  if (huge_end > paced) madvise(reinterpret_cast<void*>(paced), huge_end - paced, MADV_HUGEPAGE);
  const double small_pages_seconds_per_byte =
      populate_seconds(begin, kAlignmentBytes) / static_cast<double>(kAlignmentBytes);
  for (std::uintptr_t at = paced; at < end; at += kPrefaultBytes) {
    const std::uintptr_t length = std::min(kPrefaultBytes, end - at);
    const double took = populate_seconds(at, length);
    if (kStopAskingWhenSlow && at + length < huge_end &&
        took > small_pages_seconds_per_byte * static_cast<double>(length)) {
      madvise(reinterpret_cast<void*>(at + length), huge_end - at - length, MADV_NOHUGEPAGE);
      huge_end = at + length;
    }
    Rcpp::checkUserInterrupt();
  }
}

#else

void prepare_fresh_result(double*, std::size_t) {}

#endif

}  // namespace
}  // namespace quillmarsh

#endif
