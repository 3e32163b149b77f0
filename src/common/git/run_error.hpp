#pragma once
// GitRunError: how one run of git failed.

#include <string>
#include <string_view>
#include <system_error>

namespace qel {

class GitRunError {
 public:
  // The order is part of the contract: SpawnFailed, Timeout, NonZero, Io.
  enum class Kind { SpawnFailed, Timeout, NonZero, Io };

  [[nodiscard]] static GitRunError spawn_failed();
  [[nodiscard]] static GitRunError timeout();
  // NonZero carries git's standard error, decoded and untrimmed, and its
  // standard output, decoded and trimmed (git explains some failures there,
  // "nothing to commit" among them).
  [[nodiscard]] static GitRunError non_zero(std::string stderr_text, std::string stdout_text = {});
  [[nodiscard]] static GitRunError io(std::error_code error);

  [[nodiscard]] Kind kind() const { return kind_; }
  // NonZero: git's standard error, untrimmed; otherwise empty.
  [[nodiscard]] const std::string& stderr_text() const { return stderr_text_; }
  // NonZero: git's standard output, trimmed; otherwise empty.
  [[nodiscard]] const std::string& stdout_text() const { return stdout_text_; }
  // NonZero: the standard error, or the standard output when git wrote
  // nothing but white space to its standard error.  Otherwise empty.
  [[nodiscard]] std::string_view explanation() const;
  // Io: the error; otherwise a default value.
  [[nodiscard]] std::error_code io_error() const { return io_error_; }

  // Debug form, e.g. NonZero("fatal: ...\n") or Timeout.
  [[nodiscard]] std::string debug() const;

 private:
  GitRunError(Kind kind, std::string text, std::error_code error, std::string out = {})
      : kind_(kind), stderr_text_(std::move(text)), stdout_text_(std::move(out)), io_error_(error) {}

  Kind kind_;
  std::string stderr_text_;
  std::string stdout_text_;
  std::error_code io_error_;
};

// debug_error_code renders an error code for debug output:
// Os(2, "No such file or directory").
[[nodiscard]] std::string debug_error_code(std::error_code error);

}  // namespace qel
