#include "common/git/runner.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/platform/files.hpp"
#include "common/platform/text.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kProbeLimit = 500ms;

// git, and whatever it starts, never asks anyone: the library runs
// unattended and git has no terminal, so a prompt could only be a window
// nobody answers, waited for until the time limit.  An empty GIT_ASKPASS
// also stops git's fall-back to core.askPass and SSH_ASKPASS; ssh and Git
// Credential Manager are told the same.  Credentials come from credential
// helpers, which keep working.
std::vector<std::pair<std::string, std::string>> unattended() {
  return {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", ""}, {"SSH_ASKPASS_REQUIRE", "never"},
          {"GCM_INTERACTIVE", "never"}};
}

// A one-shot completion channel: the runner sends once, the watcher waits
// for the message with a time limit on the steady clock.
class Completion {
 public:
  void send() {
    {
      std::lock_guard lock(mutex_);
      sent_ = true;
    }
    signal_.notify_one();
  }
  // True when the message arrived within `limit`.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return signal_.wait_for(lock, limit, [this] { return sent_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool sent_ = false;
};

// Ends the child (and what it started) when the completion does not come
// within the limit.  finish() (or destruction, on every way out) sends the
// completion and joins, so the watcher never outlives the child it may end.
class Watcher {
 public:
  Watcher(process::Child& child, std::chrono::milliseconds limit, std::atomic<bool>* timed_out)
      : thread_([this, &child, limit, timed_out] {
          if (completion_.wait_for(limit)) return;
          if (timed_out != nullptr) timed_out->store(true, std::memory_order_relaxed);
          child.terminate();
        }) {}
  ~Watcher() { finish(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void finish() {
    if (!thread_.joinable()) return;
    completion_.send();
    thread_.join();
  }

 private:
  Completion completion_;  // declared before the thread that uses it
  std::thread thread_;
};

// Waits for the child under `limit`.  When the wait itself fails, the child's
// exit was not seen: it is ended before the watcher lets go of it, so that
// the release that follows never waits without a limit.
std::expected<process::Finished, std::error_code> communicate_within(process::Child& child, std::string_view input,
                                                                     std::chrono::milliseconds limit,
                                                                     std::atomic<bool>* timed_out) {
  Watcher watcher(child, limit, timed_out);
  auto finished = child.communicate(input);
  if (!finished) child.terminate();
  watcher.finish();
  return finished;
}

}  // namespace

std::expected<std::string, GitRunError> run_git(const std::vector<std::string>& args,
                                                std::optional<std::string_view> stdin_bytes,
                                                std::chrono::milliseconds limit) {
  process::Command command{
      .program = "git",
      .args = args,
      .stdin_mode = stdin_bytes ? process::Input::Pipe : process::Input::Null,
      .stdout_mode = process::Output::Pipe,
      .stderr_mode = process::Output::Pipe,
      .environment = unattended(),
  };
  auto child = process::spawn(command);
  if (!child) {
    // A host that ignores SIGCHLD could run git but never learn how it
    // ended: that is said as it is, not as a missing git.
    if (child.error().category() == process::process_category()) return std::unexpected(GitRunError::io(child.error()));
    return std::unexpected(GitRunError::spawn_failed());
  }

  std::atomic<bool> timed_out{false};
  // The input is written inside communicate(), under the watcher, so that a
  // git that never reads it cannot hang the call.
  const auto finished = communicate_within(*child, stdin_bytes.value_or(std::string_view{}), limit, &timed_out);
  child->release();

  if (!finished) return std::unexpected(GitRunError::io(finished.error()));
  if (timed_out.load(std::memory_order_relaxed)) return std::unexpected(GitRunError::timeout());
  if (!finished->success) {
    return std::unexpected(GitRunError::non_zero(text::utf8_lossy(finished->stderr_bytes),
                                                 std::string(text::trim(text::utf8_lossy(finished->stdout_bytes)))));
  }
  return std::string(text::trim(text::utf8_lossy(finished->stdout_bytes)));
}

std::optional<std::string> git_probe(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  process::Command command{
      .program = "git",
      .args = {},
      .stdin_mode = process::Input::Null,
      .stdout_mode = process::Output::Pipe,
      .stderr_mode = process::Output::Null,
      .environment = unattended(),
  };
  command.args.reserve(args.size() + 2);
  command.args.push_back("-C");
  // The directory's own bytes on POSIX, so that a name that is not UTF-8
  // still reaches git.
  command.args.push_back(platform::path_argument(dir));
  command.args.insert(command.args.end(), args.begin(), args.end());

  auto child = process::spawn(command);
  if (!child) return std::nullopt;
  const auto finished = communicate_within(*child, {}, kProbeLimit, nullptr);
  child->release();

  if (!finished || !finished->success) return std::nullopt;
  if (!text::is_valid_utf8(finished->stdout_bytes)) return std::nullopt;
  return std::string(text::trim(finished->stdout_bytes));
}

}  // namespace qel
