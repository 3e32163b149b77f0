/*
 * Builds the store's error values and renders them as text, for people in message() and for
 * diagnosis in debug(). A value carries its kind and one text whose meaning depends on that kind:
 * an id, a revision, git's own words or a whole sentence. Failures of a git run enter through
 * from(), which sorts them into these kinds, and the two renderers later switch on the kind to
 * read the text back. The only shared state is a process-wide flag that keeps the git-unavailable
 * warning from repeating.
 */
#include "common/tracked/error.hpp"

#include <atomic>

#include <fmt/format.h>

#include "common/git/agent_names.hpp"
#include "common/owlery/git_locks.hpp"
#include "common/owlery/home_lookup.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/console.hpp"
#include "common/platform/text.hpp"
#include "common/tracked/error_testing.hpp"

namespace qel {

using detail::debug_error_code;
using detail::kMaxAgentIdLength;

namespace {

// Set once the git-unavailable warning has been written; reset only by tests.
std::atomic<bool> git_unavailable_warned{false};

}  // namespace

TrackedError TrackedError::git_unavailable() { return {Kind::GitUnavailable, {}, {}}; }
TrackedError TrackedError::git_failed(std::string text) { return {Kind::GitFailed, std::move(text), {}}; }
TrackedError TrackedError::io(std::error_code error) { return {Kind::Io, {}, error}; }
// The next step is shown only along with a context: given an empty context, message() takes its
// short form and drops both. With context "read x" and next step "close it" the result is "io
// error: read x: <reason> (close it)".
TrackedError TrackedError::io(std::error_code error, std::string context, std::string next_step) {
  TrackedError io_error{Kind::Io, std::move(context), error};
  io_error.next_step_ = std::move(next_step);
  return io_error;
}
TrackedError TrackedError::invalid_id(std::string id) { return {Kind::InvalidId, std::move(id), {}}; }
TrackedError TrackedError::worktree_failed(std::string text) {
  return {Kind::WorktreeFailed, std::move(text), {}};
}
TrackedError TrackedError::invalid_trigger(std::string word) {
  return {Kind::InvalidTrigger, std::move(word), {}};
}

TrackedError TrackedError::invalid_revision(std::string revision) {
  return {Kind::InvalidRevision, std::move(revision), {}};
}
TrackedError TrackedError::no_such_agent(std::string id) { return {Kind::NoSuchAgent, std::move(id), {}}; }

TrackedError TrackedError::busy(std::string id) { return {Kind::Busy, std::move(id), {}}; }

// Both arguments are strings, so a swap would compile: the refused id comes first, the agent
// already there second, and message() names them in that order.
TrackedError TrackedError::id_clash(std::string id, std::string existing) {
  TrackedError error{Kind::IdClash, std::move(id), {}};
  error.existing_ = std::move(existing);
  return error;
}

// The sentence must read as a complete message, since message() returns it with no prefix.
TrackedError TrackedError::stopped(std::string sentence) { return {Kind::Stopped, std::move(sentence), {}}; }

TrackedError TrackedError::from(const GitRunError& error) {
  switch (error.kind()) {
    case GitRunError::Kind::SpawnFailed:
      // exchange returns the old value, so when several threads fail at once just one sees false
      // and writes the line. Relaxed order is enough because the flag guards no other data.
      if (!git_unavailable_warned.exchange(true, std::memory_order_relaxed)) {
        platform::write_diagnostic_line(DiagnosticKind::Warning,
            "WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still functional)");
      }
      return git_unavailable();
    case GitRunError::Kind::Timeout:
      // The time-out becomes an ordinary GitFailed here, so a caller that must treat it
      // differently, as commit_with_stamp does, has to look at the GitRunError's kind before
      // converting.
      return git_failed("git timed out");
    case GitRunError::Kind::NonZero:
      // A lock file in the way: which, and when to try again, rather than
      // git's advice to look for an editor.
      if (error.stderr_text().contains("File exists")) {
        // The text alone does not prove a lock is in the way; without a busy message the code
        // falls through to git's own explanation.
        if (auto busy = git_locks::busy_lock_message(seed_dir_in(tracked_dir_in(resolved_home_dir())),
                                                     error.stderr_text())) {
          return git_failed(std::move(*busy));
        }
      }
      // git explains some failures on standard output only: the caller
      // always gets a reason.
      return git_failed(std::string(error.explanation()));
    case GitRunError::Kind::Io:
      return io(error.io_error());
  }
  // Reached only by a kind that no case handles. Leaving out a default label lets the compiler
  // warn when a new enumerator is missing above.
  return git_failed("unknown git failure");
}

std::string TrackedError::message() const {
  switch (kind_) {
    case Kind::GitUnavailable: return "git unavailable \u2014 tracked-dir not versioned";
    case Kind::GitFailed: return fmt::format("git failed: {}", text_);
    case Kind::Io:
      if (!text_.empty()) {
        return fmt::format("io error: {}: {}{}", text_, io_error_.message(),
                           next_step_.empty() ? "" : fmt::format(" ({})", next_step_));
      }
      return fmt::format("io error: {}", io_error_.message());
    case Kind::InvalidId:
      // Length is tested first because an overlong id may consist wholly of allowed characters,
      // and the pattern hint would then tell the reader nothing.
      if (text_.size() > kMaxAgentIdLength) {
        return fmt::format("invalid id: {} (at most {} characters; this one has {})", text::debug_quote(text_),
                           kMaxAgentIdLength, text_.size());
      }
      return fmt::format("invalid id: {} (must match [A-Za-z0-9_-]+)", text::debug_quote(text_));
    case Kind::WorktreeFailed: return fmt::format("worktree add failed: {}", text_);
    case Kind::InvalidTrigger:
      return fmt::format("invalid trigger: {} (must be one of boot|pulse|commune|signoff)",
                         text::debug_quote(text_));
    case Kind::Busy:
      return fmt::format("agent {} is busy: another process or thread kept its lock", text::debug_quote(text_));
    case Kind::IdClash:
      return fmt::format("id {} clashes with agent {}: file names here do not tell ids apart by case",
                         text::debug_quote(text_), text::debug_quote(existing_));
    case Kind::Stopped: return text_;
    case Kind::InvalidRevision:
      return fmt::format(
          "invalid revision: {} (name a commit by its id, a branch or HEAD~N; a revision may not start with '-' or "
          "hold control characters)",
          text::debug_quote(text_));
    case Kind::NoSuchAgent:
      return fmt::format("no agent {} in this home: it has no worktree (ensure_worktree makes one)",
                         text::debug_quote(text_));
  }
  return "unknown error";
}

// Unlike message(), this puts the error code before the context for Io and leaves out the next
// step.
std::string TrackedError::debug() const {
  switch (kind_) {
    case Kind::GitUnavailable: return "GitUnavailable";
    case Kind::GitFailed: return fmt::format("GitFailed({})", text::debug_quote(text_));
    case Kind::Io:
      if (!text_.empty()) return fmt::format("Io({}, {})", debug_error_code(io_error_), text::debug_quote(text_));
      return fmt::format("Io({})", debug_error_code(io_error_));
    case Kind::InvalidId: return fmt::format("InvalidId({})", text::debug_quote(text_));
    case Kind::WorktreeFailed: return fmt::format("WorktreeFailed({})", text::debug_quote(text_));
    case Kind::InvalidTrigger: return fmt::format("InvalidTrigger({})", text::debug_quote(text_));
    case Kind::Busy: return fmt::format("Busy({})", text::debug_quote(text_));
    case Kind::IdClash: return fmt::format("IdClash({}, {})", text::debug_quote(text_), text::debug_quote(existing_));
    case Kind::Stopped: return fmt::format("Stopped({})", text::debug_quote(text_));
    case Kind::InvalidRevision: return fmt::format("InvalidRevision({})", text::debug_quote(text_));
    case Kind::NoSuchAgent: return fmt::format("NoSuchAgent({})", text::debug_quote(text_));
  }
  return "Unknown";
}

// After this, the next SpawnFailed given to from() writes the warning again.
void testing::rearm_git_unavailable_warning() { git_unavailable_warned = false; }

}  // namespace qel
