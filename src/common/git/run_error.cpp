/*
 * Builds the kinds of git failure and renders them as text. Each factory fills only the fields its
 * kind uses, and message() and debug() switch on the kind to choose which field to read.
 */
#include "common/git/run_error.hpp"

#include <fmt/format.h>

#include "common/platform/text.hpp"

namespace qel {

using detail::debug_error_code;

GitRunError GitRunError::spawn_failed() { return {Kind::SpawnFailed, {}, {}}; }
GitRunError GitRunError::timeout() { return {Kind::Timeout, {}, {}}; }
GitRunError GitRunError::non_zero(std::string stderr_text, std::string stdout_text) {
  return {Kind::NonZero, std::move(stderr_text), {}, std::move(stdout_text)};
}

// Some git failures are explained on standard output only, such as a commit with nothing to
// commit, so blank stderr gives way to stdout; with both blank the result is blank too.
std::string_view GitRunError::explanation() const {
  if (text::trim(stderr_text_).empty()) return stdout_text_;
  return stderr_text_;
}
GitRunError GitRunError::io(std::error_code error) { return {Kind::Io, {}, error}; }

std::string GitRunError::message() const {
  switch (kind_) {
    case Kind::SpawnFailed: return "git could not be started";
    case Kind::Timeout: return "git timed out";
    case Kind::NonZero: return text::single_line(explanation());
    case Kind::Io: return io_error_.message();
  }
  return "git failed";
}

std::string GitRunError::debug() const {
  switch (kind_) {
    case Kind::SpawnFailed: return "SpawnFailed";
    case Kind::Timeout: return "Timeout";
    case Kind::NonZero: return fmt::format("NonZero({})", text::debug_quote(stderr_text_));
    case Kind::Io: return fmt::format("Io({})", debug_error_code(io_error_));
  }
  return "Unknown";
}

std::string detail::debug_error_code(std::error_code error) {
  const std::string_view category = error.category().name();
  // The system and generic categories share one label, so error 2 reads Os(2, ...) from either;
  // other categories keep their own name.
  const std::string_view label = category == "system" || category == "generic" ? "Os" : category;
  return fmt::format("{}({}, {})", label, error.value(), text::debug_quote(error.message()));
}

}  // namespace qel
