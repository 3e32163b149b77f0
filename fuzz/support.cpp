/*
 * Gives the fuzz targets a scratch home, file access and a way to turn a broken rule into an
 * abort. The file helpers hand their own I/O failures to check, so these stop a run too, while the
 * text predicates only return a result. code_points is exact only for text that valid_utf8
 * accepts.
 */
#include "support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace qel::fuzz {

namespace fs = std::filesystem;

fs::path private_home() {
  // In memory when /dev/shm is writable: the targets write files for every
  // input.  Function-local statics: removed and restored at exit.
  static const testing::TempDir home("qel-fuzz", ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::path());
  // Declared after home, whose path it reads; statics are destroyed in reverse order, so the
  // variable is restored before the directory goes.
  static const testing::ScopedEnv qel_home("QEL_HOME", home.path().native());
  static const testing::ScopedEnv machine("COMPUTERNAME", "fuzzhost");
  return home.path();
}

void check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void replace_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "cannot open the input file");
  std::size_t done = 0;
  // write may take fewer bytes than asked, so each round resumes at done. Empty input skips the
  // loop, and O_TRUNC alone leaves the file empty.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    check(n > 0, "cannot write the input file");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  check(static_cast<bool>(in), "cannot read a file the library wrote");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned lead = byte(i);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
    } else {
      // Lands here for a continuation byte without a lead, for 0xC0 and 0xC1, and for 0xF5 and up.
      return false;
    }
    // Must come before the loop, which reads up to byte i + length - 1.
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 80 A6 goes 0x2, 0x80, 0x2026.
      value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Indexed by sequence length, to refuse overlong forms: E0 80 80 decodes to 0, below the 0x800
    // that three bytes need.
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool fixed_form_timestamp(std::string_view text) {
  // 0123456789012345678901
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20) return false;
  // number() subtracts '0' unchecked, so the digits are proved first.
  for (const std::size_t digit : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (text[digit] < '0' || text[digit] > '9') return false;
  }
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
    return false;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t k = at; k < at + length; ++k) value = value * 10 + (text[k] - '0');
    return value;
  };
  using namespace std::chrono;
  const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                            day{static_cast<unsigned>(number(8, 2))}};
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2026-02-29 does not. A leap
  // second, :60, is refused.
  return date.ok() && number(11, 2) <= 23 && number(14, 2) <= 59 && number(17, 2) <= 59;
}

}  // namespace qel::fuzz
