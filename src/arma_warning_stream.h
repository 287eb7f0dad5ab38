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

struct Rewording {
  const char* from;
  const char* to;
};

// Brings the wordings of older Armadillo releases to the documented one,
// replacing in this order. Armadillo up to 15.2 writes
//   "solve(): system is singular (rcond: <rcond>); attempting approx solution"
// and some later development versions
//   "solve(): system is singular; rcond: <rcond>; attempting approx solution".
inline std::string documented_wording(std::string line) {
  static constexpr Rewording rewordings[] = {
      {"solve(): system is singular (rcond: ",
       "solve(): system is close to singular; rcond: "},
      {"); attempting approx solution", "; attempting approx solution"},
      {"solve(): system is singular; rcond: ",
       "solve(): system is close to singular; rcond: "},
  };
  for (const Rewording& rewording : rewordings) {
    const std::size_t at = line.find(rewording.from);
    if (at != std::string::npos) {
      line.replace(at, std::char_traits<char>::length(rewording.from),
                   rewording.to);
    }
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
