#pragma once
// Shared by the fuzz targets: a private home directory for the targets that
// touch files, and checks written independently of the library's own text
// helpers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qel::fuzz {

// private_home creates a fresh directory (under /dev/shm when it can, so
// that file writes stay in memory), points QEL_HOME at it and sets
// COMPUTERNAME, so that the machine name needs no `hostname` run.  The
// directory is removed at exit.  Gives its path.
std::filesystem::path private_home();

// check ends the run with a message when `ok` is false; libFuzzer then keeps
// the input that did it.
void check(bool ok, std::string_view what);

// replace_file writes `bytes` as the whole content of `path`.
void replace_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_whole_file(const std::filesystem::path& path);

// Well-formed UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);
// The number of code points of valid UTF-8 text.
std::size_t code_points(std::string_view text);

// Timestamp text in the library's one form, 2026-05-27T09:30:00Z, with a
// date and time that exist.
bool fixed_form_timestamp(std::string_view text);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qel::fuzz
