#pragma once
// GitRunError: how one run of git failed.

#include <string>
#include <system_error>

namespace qel {

class GitRunError {
 public:
  // The order is part of the contract: SpawnFailed, Timeout, NonZero, Io.
  enum class Kind { SpawnFailed, Timeout, NonZero, Io };

  [[nodiscard]] static GitRunError spawn_failed();
  [[nodiscard]] static GitRunError timeout();
  // NonZero carries git's standard error, decoded and untrimmed.
  [[nodiscard]] static GitRunError non_zero(std::string stderr_text);
  [[nodiscard]] static GitRunError io(std::error_code error);

  [[nodiscard]] Kind kind() const { return kind_; }
  // NonZero: git's standard error, untrimmed; otherwise empty.
  [[nodiscard]] const std::string& stderr_text() const { return stderr_text_; }
  // Io: the error; otherwise a default value.
  [[nodiscard]] std::error_code io_error() const { return io_error_; }

  // Debug form, e.g. NonZero("fatal: ...\n") or Timeout.
  [[nodiscard]] std::string debug() const;

 private:
  GitRunError(Kind kind, std::string text, std::error_code error)
      : kind_(kind), stderr_text_(std::move(text)), io_error_(error) {}

  Kind kind_;
  std::string stderr_text_;
  std::error_code io_error_;
};

// debug_error_code renders an error code for debug output:
// Os(2, "No such file or directory").
[[nodiscard]] std::string debug_error_code(std::error_code error);

}  // namespace qel
