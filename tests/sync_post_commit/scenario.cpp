// The one registered test: a payload commit with sync enabled reaches the
// remote right away, and a clean sync leaves the failure accounting clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <mutex>

#include "common/git/run_error.hpp"
#include "common/platform/console.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/qel.hpp"
#include "common/sync_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "sync_post_commit/remote_log.hpp"

namespace qel::testing {

using detail::debug_error_code;

namespace {

// None and a present but empty string print differently, so a failure message shows whether a
// reason was recorded at all.
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + text::debug_quote(*value) + ")" : "None";
}

// A fatal assertion returns only from the function it stands in, so callers wrap this in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void write_payload(const std::filesystem::path& path, std::string_view content) {
  const auto written = platform::write_file(path, content);
  ASSERT_TRUE(written) << debug_error_code(written.error());
}

// Lines split at line feeds; a final line feed starts no extra line.
std::size_t count_lines_containing(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  // For "x1\nx2\n" and the needle "x", the two passes count 2 and leave the text empty, which ends
  // the loop; empty text gives 0.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (text.substr(0, end).contains(needle)) ++count;
    // A last line without a line feed must leave here: npos + 1 wraps to 0, so nothing would be
    // removed and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return count;
}

// Returns void because the ASSERT macros need it. The plain return without git makes the test
// count as passed, not as skipped.
void run_scenario() {
  if (!git_available()) {
    platform::write_stderr_line(kSkipLine);  // one write: the line is never split
    return;
  }
  // Declared in this order so that the guard is released before the
  // directory is removed, on every way out.
  TempDir temp("qel-sync-post-commit");
  EnvGuard home(temp.path());

  const auto remote = temp.path() / "fake-remote.git";
  ASSERT_NO_FATAL_FAILURE(init_bare_remote(remote));
  std::string url = platform::path_text(remote);
  // The same spelling is searched for in git's list of remotes below, so it is settled once,
  // before it is saved.
  std::ranges::replace(url, '\\', '/');

  SyncSettings enabled;
  enabled.state = SyncState::Enabled;
  enabled.remote_url = url;
  // Must come before ensure_worktree, since the check of origin below expects the worktree to be
  // wired from these saved settings.
  const auto saved = save_sync_settings(enabled);
  ASSERT_TRUE(saved) << debug_error_code(saved.error());

  // First commit.
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << "ensure worktree: " << worktree.error().debug();

  const std::string remotes = text::utf8_lossy(git_output(*worktree, {"remote", "-v"}).stdout_bytes);
  ASSERT_TRUE(remotes.contains("origin") && remotes.contains(url))
      << "Enabled state must wire origin = remote_url on the worktree; got: " << remotes;

  ASSERT_NO_FATAL_FAILURE(write_payload(*worktree / "test.md", "phase 35 test\n"));
  const auto first = commit_agent_payload("quill", {"test.md"}, "phase 35 test");
  ASSERT_TRUE(first) << "commit_agent_payload must succeed: " << first.error().debug();

  // Looks at the newest local commit before the remote, so that a failure tells a missing commit
  // from a missing push.
  const std::string local = text::utf8_lossy(git_output(*worktree, {"log", "-1", "--oneline"}).stdout_bytes);
  ASSERT_TRUE(local.contains("phase 35 test")) << "payload must be committed locally; got: " << local;

  // Read with no wait or retry: the push has to be finished when commit_agent_payload returns.
  const std::string pushed = remote_log(remote, "a-quill");
  ASSERT_TRUE(pushed.contains("phase 35 test")) << "fake remote a-quill must show the pushed commit; got: " << pushed;

  // Loaded afresh, because the sync records its outcome in the saved settings and not in the local
  // `enabled`.
  const SyncSettings after_first = load_sync_settings();
  ASSERT_EQ(after_first.consecutive_failures, 0u)
      << "successful post-commit sync must leave consecutive_failures at 0; reason="
      << debug_optional(after_first.last_failure_reason);
  ASSERT_FALSE(after_first.last_failure_ts.has_value()) << "last_failure_ts must be None";
  ASSERT_FALSE(after_first.last_failure_reason.has_value()) << "last_failure_reason must be None";

  // Second commit, on top of the first.
  ASSERT_NO_FATAL_FAILURE(write_payload(*worktree / "test.md", "phase 35 test v2\n"));
  // The subject extends the first one, so "v2" singles out this commit while the shorter text
  // matches both.
  const auto second = commit_agent_payload("quill", {"test.md"}, "phase 35 test v2");
  ASSERT_TRUE(second) << "second commit_agent_payload must succeed: " << second.error().debug();

  const std::string pushed_again = remote_log(remote, "a-quill");
  ASSERT_TRUE(pushed_again.contains("phase 35 test v2"))
      << "fake remote a-quill must show the SECOND pushed commit; got: " << pushed_again;
  // Both subjects contain this needle, giving 2; a remote holding only the second commit would
  // give 1 and fail.
  const std::size_t matching = count_lines_containing(pushed_again, "phase 35 test");
  ASSERT_GE(matching, 2u) << "remote a-quill must carry both payload commits; got " << matching
                          << " matching lines in: " << pushed_again;

  const SyncSettings after_second = load_sync_settings();
  ASSERT_EQ(after_second.consecutive_failures, 0u)
      << "second sync must also leave counters clean; reason=" << debug_optional(after_second.last_failure_reason);
}

}  // namespace

TEST(integration, sync_post_commit_updates_remote) {
  // Held until the scenario has returned and its guard has put the process's environment back.
  std::lock_guard serial(serial_lock());
  run_scenario();
}

}  // namespace qel::testing
