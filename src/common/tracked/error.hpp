#pragma once
// TrackedError: the one error type of the tracked-repository operations.

#include <string>
#include <system_error>

#include "common/git/run_error.hpp"

namespace qel {

class TrackedError {
 public:
  // The order is part of the contract; new kinds come last.
  enum class Kind { GitUnavailable, GitFailed, Io, InvalidId, WorktreeFailed, InvalidTrigger, Busy, IdClash };

  [[nodiscard]] static TrackedError git_unavailable();
  [[nodiscard]] static TrackedError git_failed(std::string text);
  [[nodiscard]] static TrackedError io(std::error_code error);
  [[nodiscard]] static TrackedError invalid_id(std::string id);
  [[nodiscard]] static TrackedError worktree_failed(std::string text);
  [[nodiscard]] static TrackedError invalid_trigger(std::string word);
  // Busy: the agent's lock stayed taken by another process or thread for as
  // long as a caller waits for it.
  [[nodiscard]] static TrackedError busy(std::string id);
  // IdClash: where file names ignore case (Windows), `id` differs only in
  // case from the agent `existing`, whose worktree it would share.
  [[nodiscard]] static TrackedError id_clash(std::string id, std::string existing);

  // from converts a failed git run: SpawnFailed -> GitUnavailable (writing a
  // warning line once per process), Timeout -> GitFailed("git timed out"),
  // NonZero -> GitFailed(stderr, untrimmed; git's trimmed standard output
  // when the standard error is blank), Io -> Io.
  [[nodiscard]] static TrackedError from(const GitRunError& error);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text payload (GitFailed, InvalidId, WorktreeFailed, InvalidTrigger,
  // Busy, and IdClash's id).
  [[nodiscard]] const std::string& text() const { return text_; }
  // IdClash: the existing agent's id.
  [[nodiscard]] const std::string& existing_id() const { return existing_; }
  [[nodiscard]] std::error_code io_error() const { return io_error_; }

  // Display form, e.g. "git failed: git timed out".
  [[nodiscard]] std::string message() const;
  // Debug form, e.g. GitFailed("git timed out").
  [[nodiscard]] std::string debug() const;

 private:
  TrackedError(Kind kind, std::string text, std::error_code error)
      : kind_(kind), text_(std::move(text)), io_error_(error) {}

  Kind kind_;
  std::string text_;
  std::error_code io_error_;
  std::string existing_;
};

}  // namespace qel
