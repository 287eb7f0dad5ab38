#include "Quillmarsh_types.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

// [[Rcpp::depends(RcppArmadillo)]]

namespace {

// The kernel is written straight into the R matrix that is returned, so the
// limits Armadillo's own matrix would impose are checked here, before
// anything is allocated: the element count must fit Armadillo's 32-bit
// count, and each dimension R's integer `dim` attribute.
void refuse_unrepresentable_size(arma::uword m, arma::uword n) {
  const std::uint64_t elements = static_cast<std::uint64_t>(m) * n;
  if (elements > ARMA_MAX_UWORD) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable "
        "ARMA_64BIT_WORD");
  }
  const arma::uword largest = std::max(m, n);
  if (largest > static_cast<arma::uword>(INT_MAX)) {
    throw std::logic_error(
        "rbf_kernel(): a result with " + std::to_string(largest) +
        " rows or columns exceeds R's limit of 2147483647 for a matrix "
        "dimension");
  }
}

// R signals its own error when it cannot allocate the result. Unwind
// protection turns that error into a C++ unwind, so that the argument views
// and the random-number-generator scope are released before R's error goes
// on to the caller.
Rcpp::NumericMatrix allocate_result(arma::uword m, arma::uword n) {
  return Rcpp::NumericMatrix(Rcpp::unwindProtect([m, n] {
    return Rf_allocMatrix(REALSXP, static_cast<int>(m), static_cast<int>(n));
  }));
}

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

void prepare_large_result(double* data, std::size_t bytes) {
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

void prepare_large_result(double*, std::size_t) {}

#endif

// Lets R handle a pending Ctrl-C about every kInterruptInterval elements:
// Rcpp's check throws, the C++ frames unwind, and the entry routine hands
// the interrupt to R.
const std::size_t kInterruptInterval = std::size_t{1} << 18;

class InterruptCheck {
 public:
  void after(std::size_t elements) {
    since_check_ += elements;
    if (since_check_ >= kInterruptInterval) {
      since_check_ = 0;
      Rcpp::checkUserInterrupt();
    }
  }

 private:
  std::size_t since_check_ = 0;
};

// One element, as a fixed sequence of rounded double operations: the squared
// difference is multiplied by -0.5 and only then divided by the squared
// length scale.
inline double kernel_element(double a, double b, double ell2,
                             double variance) {
  const double d = a - b;
  const double s = d * d;
  const double t = s * (-0.5);
  const double v = t / ell2;
  return std::exp(v) * variance;
}

// Column by column, so that the writes run along R's column-major storage.
// Ctrl-C is checked between blocks of about kInterruptInterval elements:
// several columns, or a band of rows of a very long column.
void fill_kernel(double* out, const arma::vec& x1, const arma::vec& x2,
                 double ell2, double variance) {
  const std::size_t m = x1.n_elem;
  const std::size_t n = x2.n_elem;
  const double* a = x1.memptr();
  const std::size_t band = std::min(m, kInterruptInterval);
  const std::size_t columns_per_block = std::max(std::size_t{1}, kInterruptInterval / band);
  InterruptCheck interrupt;
  for (std::size_t row_begin = 0; row_begin < m; row_begin += band) {
    const std::size_t row_end = std::min(row_begin + band, m);
    for (std::size_t col_begin = 0; col_begin < n; col_begin += columns_per_block) {
      const std::size_t col_end = std::min(col_begin + columns_per_block, n);
      for (std::size_t j = col_begin; j < col_end; ++j) {
        const double b = x2[j];
        double* column = out + j * m;
        for (std::size_t i = row_begin; i < row_end; ++i) {
          column[i] = kernel_element(a[i], b, ell2, variance);
        }
      }
      interrupt.after((row_end - row_begin) * (col_end - col_begin));
    }
  }
}

// x[i] - x[j] and x[j] - x[i] differ only in sign, so their squares and every
// later step agree bit for bit: the kernel of a vector with itself is
// computed on and above the diagonal and mirrored below it. The work goes
// tile by tile, each tile mirrored while it is still in cache.
const std::size_t kTile = 128;

struct Tile {
  std::size_t row_begin, col_begin, col_end;
};

void compute_tile_on_and_above_diagonal(double* out, const double* x,
                                        std::size_t n, Tile tile, double ell2,
                                        double variance) {
  for (std::size_t j = tile.col_begin; j < tile.col_end; ++j) {
    const std::size_t row_end = std::min(tile.row_begin + kTile, j + 1);
    double* column = out + j * n;
    for (std::size_t i = tile.row_begin; i < row_end; ++i) {
      column[i] = kernel_element(x[i], x[j], ell2, variance);
    }
  }
}

void mirror_tile_below_diagonal(double* out, std::size_t n, Tile tile) {
  for (std::size_t j = tile.col_begin; j < tile.col_end; ++j) {
    const std::size_t row_end = std::min(tile.row_begin + kTile, j);
    for (std::size_t i = tile.row_begin; i < row_end; ++i) {
      out[j + i * n] = out[i + j * n];
    }
  }
}

void fill_symmetric_kernel(double* out, const arma::vec& x, double ell2,
                           double variance) {
  const std::size_t n = x.n_elem;
  InterruptCheck interrupt;
  for (std::size_t col_begin = 0; col_begin < n; col_begin += kTile) {
    const std::size_t col_end = std::min(col_begin + kTile, n);
    for (std::size_t row_begin = 0; row_begin <= col_begin; row_begin += kTile) {
      const Tile tile = {row_begin, col_begin, col_end};
      compute_tile_on_and_above_diagonal(out, x.memptr(), n, tile, ell2,
                                         variance);
      mirror_tile_below_diagonal(out, n, tile);
    }
    interrupt.after(2 * (col_begin + kTile) * (col_end - col_begin));
  }
}

// Whether both arguments are views of one and the same R vector, not whether
// their values are equal. An argument that had to be coerced to double is a
// fresh copy, so it never shares storage and takes the general path.
bool share_storage(const arma::vec& x1, const arma::vec& x2) {
  return x1.memptr() == x2.memptr() && x1.n_elem == x2.n_elem;
}

}  // namespace

// Arguments arrive through the conversions of arguments.h.
// [[Rcpp::export]]
Rcpp::NumericMatrix rbf_kernel(const arma::vec& x1, const arma::vec& x2,
                               double length_scale, double variance) {
  refuse_unrepresentable_size(x1.n_elem, x2.n_elem);
  Rcpp::NumericMatrix result = allocate_result(x1.n_elem, x2.n_elem);
  if (x1.n_elem == 0 || x2.n_elem == 0) return result;

  const double ell2 = length_scale * length_scale;
  double* out = result.begin();
  prepare_large_result(out, sizeof(double) * result.size());
  if (share_storage(x1, x2)) {
    fill_symmetric_kernel(out, x1, ell2, variance);
  } else {
    fill_kernel(out, x1, x2, ell2, variance);
  }
  return result;
}
