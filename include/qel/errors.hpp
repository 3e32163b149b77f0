#pragma once
// The library's errors.  Every call that can fail gives a TrackedError (the
// settings calls that the file format fixes give a std::error_code); a
// GitRunError says how one run of git failed, and TrackedError::from turns it
// into a TrackedError.  FatalError is the one exception: a set-up stop.

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qel {

// FatalError: a home, owlery or tracked directory that cannot be created, or
// no usable home variable.  The library never catches it.
//   what() == "<message>: <detail>"
class FatalError : public std::runtime_error {
 public:
  FatalError(std::string_view message, std::string_view detail)
      : std::runtime_error(std::string(message) + ": " + std::string(detail)) {}
};

// GitRunError: how one run of git failed.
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

  // message is the one display text of a failed run, on one line:
  // "git could not be started", "git timed out", git's own explanation, or
  // the I/O error's text.
  //   fmt::print("cannot fetch: {}\n", error.message());
  [[nodiscard]] std::string message() const;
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

// TrackedError: the error of every call on the agents' store.
class TrackedError {
 public:
  // The order is part of the contract; new kinds come last.
  enum class Kind {
    GitUnavailable,
    GitFailed,
    Io,
    InvalidId,
    WorktreeFailed,
    InvalidTrigger,
    Busy,
    IdClash,
    Stopped,
    InvalidRevision,
    NoSuchAgent,
  };

  [[nodiscard]] static TrackedError git_unavailable();
  [[nodiscard]] static TrackedError git_failed(std::string text);
  [[nodiscard]] static TrackedError io(std::error_code error);
  // io with what failed, e.g. "cannot open the lock file /h/locks/x.lock",
  // and what to do: message() is "io error: <context>: <system message>",
  // then " (<next_step>)" unless it is empty.
  [[nodiscard]] static TrackedError io(std::error_code error, std::string context, std::string next_step);
  [[nodiscard]] static TrackedError invalid_id(std::string id);
  [[nodiscard]] static TrackedError worktree_failed(std::string text);
  // InvalidTrigger: a word that is not boot, pulse, commune or signoff; no
  // call of the library gives it today.
  [[nodiscard]] static TrackedError invalid_trigger(std::string word);
  // InvalidRevision: a revision refused before git sees it (one starting
  // with '-', which git would take for an option, or holding a control
  // character).
  [[nodiscard]] static TrackedError invalid_revision(std::string revision);
  // NoSuchAgent: a valid id with no worktree in this home.
  [[nodiscard]] static TrackedError no_such_agent(std::string id);
  // Busy: the agent's lock stayed taken by another process or thread for as
  // long as a caller waits for it.
  [[nodiscard]] static TrackedError busy(std::string id);
  // IdClash: where file names ignore case (Windows), `id` differs only in
  // case from the agent `existing`, whose worktree it would share.
  [[nodiscard]] static TrackedError id_clash(std::string id, std::string existing);
  // Stopped: a call made of several steps (a stash restore, a status read)
  // stopped; the text is the whole sentence, saying what failed, why, and
  // what to do, and message() gives it as it is.
  [[nodiscard]] static TrackedError stopped(std::string sentence);
  // from converts a failed git run: SpawnFailed -> GitUnavailable (writing a
  // warning line once per process), Timeout -> GitFailed("git timed out"),
  // NonZero -> GitFailed(stderr, untrimmed; git's trimmed standard output
  // when the standard error is blank), Io -> Io.
  [[nodiscard]] static TrackedError from(const GitRunError& error);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text payload (GitFailed, InvalidId, WorktreeFailed, InvalidTrigger,
  // Busy, IdClash's id, Stopped's sentence, InvalidRevision's revision,
  // NoSuchAgent's id, and Io's context, if any).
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
  std::string next_step_;  // Io
};

}  // namespace qel
