#include "common/git/runner.hpp"

#include "common/git/identity.hpp"
#include "common/git/limits.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"

namespace qel::detail {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kProbeLimit = limits::kLocalStep;

// git, and whatever it starts, never asks anyone: the library runs
// unattended and git has no terminal, so a prompt could only be a window
// nobody answers, waited for until the time limit.  An empty GIT_ASKPASS
// also stops git's fall-back to core.askPass and SSH_ASKPASS; ssh and Git
// Credential Manager are told the same.  Credentials come from credential
// helpers, which keep working.
//
// Nor does git look the machine up.  A run that writes a ref writes a
// reflog entry too, and with no e-mail configured git makes one from the
// host name, completed through the resolver: where the resolver does not
// know the machine (a container whose /etc/hosts lacks it) that waits
// seconds, past a worktree add's limit.  EMAIL is git's default address,
// below any user.email: a configured identity still wins, and a commit
// without one still fails where user.useConfigOnly asks for one.
std::vector<std::pair<std::string, std::string>> unattended() {
  return {{"GIT_TERMINAL_PROMPT", "0"},
          {"GIT_ASKPASS", ""},
          {"SSH_ASKPASS_REQUIRE", "never"},
          {"GCM_INTERACTIVE", "never"},
          {"EMAIL", std::string(kBootstrapEmail)}};
}

// The command line git gets for `args`.
std::vector<std::string> git_args(const std::vector<std::string>& args) {
  std::vector<std::string> line(std::begin(kGitLeadingArgs), std::end(kGitLeadingArgs));
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

}  // namespace

std::expected<std::string, GitRunError> run_git(const std::vector<std::string>& args,
                                                std::optional<std::string_view> stdin_bytes,
                                                std::chrono::milliseconds limit,
                                                const std::vector<std::pair<std::string, std::string>>& environment) {
  process::Command command{
      .program = "git",
      .args = git_args(args),
      .stdin_mode = stdin_bytes ? process::Input::Pipe : process::Input::Null,
      .stdout_mode = process::Output::Pipe,
      .stderr_mode = process::Output::Pipe,
      .environment = unattended(),
      .time_limit = limit,
  };
  command.environment.insert(command.environment.end(), environment.begin(), environment.end());
  auto child = process::spawn(command);
  if (!child) {
    // A host that ignores SIGCHLD could run git but never learn how it
    // ended: that is said as it is, not as a missing git.
    if (child.error().category() == process::process_category()) return std::unexpected(GitRunError::io(child.error()));
    return std::unexpected(GitRunError::spawn_failed());
  }

  // The input is written inside communicate(), under the time limit, so
  // that a git that never reads it cannot hang the call.
  const auto finished = child->communicate(stdin_bytes.value_or(std::string_view{}));
  child->release();

  if (!finished) return std::unexpected(GitRunError::io(finished.error()));
  if (finished->timed_out) return std::unexpected(GitRunError::timeout());
  if (!finished->success) {
    return std::unexpected(GitRunError::non_zero(text::utf8_lossy(finished->stderr_bytes),
                                                 std::string(text::trim(text::utf8_lossy(finished->stdout_bytes)))));
  }
  return std::string(text::trim(text::utf8_lossy(finished->stdout_bytes)));
}

std::expected<std::string, GitRunError> run_git_retrying(const std::vector<std::string>& args,
                                                         std::optional<std::string_view> stdin_bytes,
                                                         std::chrono::milliseconds limit) {
  auto outcome = run_git(args, stdin_bytes, limit);
  if (outcome || outcome.error().kind() != GitRunError::Kind::Timeout) return outcome;
  const auto longer = limits::next_larger(limit);
  if (!longer) return outcome;
  return run_git(args, stdin_bytes, *longer);
}

std::optional<std::string> git_probe(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  process::Command command{
      .program = "git",
      .args = git_args({}),
      .stdin_mode = process::Input::Null,
      .stdout_mode = process::Output::Pipe,
      .stderr_mode = process::Output::Null,
      .environment = unattended(),
      .time_limit = kProbeLimit,
  };
  command.args.reserve(command.args.size() + args.size() + 2);
  command.args.push_back("-C");
  // The directory's own bytes on POSIX, so that a name that is not UTF-8
  // still reaches git.
  command.args.push_back(platform::path_argument(dir));
  command.args.insert(command.args.end(), args.begin(), args.end());

  const auto finished = process::capture(command);
  if (!finished || !finished->success) return std::nullopt;
  if (!text::is_valid_utf8(finished->stdout_bytes)) return std::nullopt;
  return std::string(text::trim(finished->stdout_bytes));
}

}  // namespace qel::detail
