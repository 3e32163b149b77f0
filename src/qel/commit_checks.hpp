#pragma once
// What `qel commit` checks and says on its own: refusals made before the
// library creates anything, the short text of a commit with nothing to
// commit, and why the stamp came out short.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/diagnostics.hpp"
#include "qel/errors.hpp"

namespace qel::cli {

// commit_refusal: why the commit cannot be made, or nullopt.  A blank
// message, an agent without a worktree (no file can be there yet) or a
// named file missing from the worktree; nothing is created to find out.
[[nodiscard]] std::optional<std::string> commit_refusal(std::string_view id, const std::vector<std::string>& files,
                                                        std::string_view message);

// commit_failure_text: the one line for a commit the library refused.  A
// named file missing from the worktree is looked for in the agent's stash
// entries (a sync after another commit may have put it aside): the line
// then names the entry and the `qel stash restore` that brings it back.
//   "nothing to commit (notes.md unchanged)"
[[nodiscard]] std::string commit_failure_text(std::string_view id, const std::vector<std::string>& files,
                                              const TrackedError& error);

// StampNote passes the library's lines on to standard error while it lives,
// and after its warning of a short stamp adds a line of the command's own
// when the current directory is in no git checkout.
class StampNote {
 public:
  StampNote();
  ~StampNote();
  StampNote(const StampNote&) = delete;
  StampNote& operator=(const StampNote&) = delete;

 private:
  DiagnosticSink previous_;
};

}  // namespace qel::cli
