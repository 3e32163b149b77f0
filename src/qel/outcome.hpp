#pragma once
// What a subcommand gives back: success, or one line saying what failed and
// why; and the exit statuses of the command.

#include <expected>
#include <functional>
#include <string>

namespace qel::cli {

// 0 on success, 1 when an operation failed, 2 when the command line was wrong.
enum ExitStatus : int { kExitSuccess = 0, kExitFailed = 1, kExitUsage = 2 };

// Failure is the one line written to standard error (after "qel: "), e.g.
// "cannot commit for quill: git failed: nothing to commit".
struct Failure {
  std::string message;
};

using Outcome = std::expected<void, Failure>;

[[nodiscard]] inline std::unexpected<Failure> fail(std::string message) {
  return std::unexpected(Failure{std::move(message)});
}

// An Action is a parsed subcommand, ready to run.
using Action = std::function<Outcome()>;

}  // namespace qel::cli
