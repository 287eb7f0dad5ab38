// Armadillo writes each warning as several insertions into its error stream:
// "\nwarning: ", the text in pieces, then a newline. Releases word the
// near-singular solve warning differently and do not all flush at the end.
// This stream collects one warning line, gives it the package's documented
// wording and hands it to R's error console in one piece, then flushes the
// console once, whichever release wrote it.
#ifndef QUILLMARSH_ARMA_WARNING_STREAM_H
#define QUILLMARSH_ARMA_WARNING_STREAM_H

#include <cstddef>
#include <streambuf>
#include <string>

namespace quillmarsh {

// A wording of the near-singular solve warning: the text before the rcond
// value and the text after it.
struct Wording {
  const char* before_rcond;
  const char* after_rcond;
};

constexpr Wording kDocumentedWording = {
    "solve(): system is close to singular; rcond: ",
    "; attempting approx solution"};

// The wordings of other Armadillo releases, each rewritten whole to the
// documented one with its rcond value kept. Armadillo 15.6.2 already writes
// the documented wording.
constexpr Wording kOtherWordings[] = {
    // Armadillo 12.0.1 and the later releases before 15.2 (14.4.2 among them)
    {"solve(): system is singular (rcond: ", "); attempting approx solution"},
    // Armadillo 15.2.x
    {"solve(): system is singular; rcond: ", "; attempting approx solution"},
};

inline std::string documented_wording(const std::string& line) {
  for (const Wording& wording : kOtherWordings) {
    const std::size_t begin = line.find(wording.before_rcond);
    if (begin == std::string::npos) continue;
    const std::size_t rcond_begin =
        begin + std::char_traits<char>::length(wording.before_rcond);
    const std::size_t rcond_end = line.find(wording.after_rcond, rcond_begin);
    if (rcond_end == std::string::npos) continue;
    return line.substr(0, begin) + kDocumentedWording.before_rcond +
           line.substr(rcond_begin, rcond_end - rcond_begin) +
           kDocumentedWording.after_rcond +
           line.substr(rcond_end +
                       std::char_traits<char>::length(wording.after_rcond));
  }
  return line;
}

class ConsoleLineBuf : public std::streambuf {
 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
      return traits_type::not_eof(ch);
    }
    append(traits_type::to_char_type(ch));
    return ch;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) append(s[i]);
    return n;
  }

  // A flush after the line has been written finds nothing pending.
  int sync() override {
    if (!pending_.empty()) write_pending();
    return 0;
  }

 private:
  // A warning begins with a newline of its own; the newline that ends it is
  // the first one after some text.
  void append(char c) {
    pending_.push_back(c);
    if (c == '\n' && pending_.find_first_not_of('\n') != std::string::npos) {
      write_pending();
    }
  }

  void write_pending() {
    const std::string text = documented_wording(pending_);
    pending_.clear();
    REprintf("%.*s", static_cast<int>(text.size()), text.c_str());
    R_FlushConsole();
  }

  std::string pending_;
};

// Made on first use, so that loading the library constructs nothing.
inline std::ostream& arma_warning_stream() {
  static ConsoleLineBuf buffer;
  static std::ostream stream(&buffer);
  return stream;
}

}  // namespace quillmarsh

#endif
