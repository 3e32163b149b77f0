// What the command prints of text it did not write: a URL's password is
// shown as ***, control characters from commits made elsewhere escaped.
#include <gtest/gtest.h>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "command_home.hpp"
#include "common/platform/timestamp.hpp"

namespace qel {
namespace {

using testing::describe;
using testing::git_ok;
using testing::run_qel;

constexpr std::string_view kUrl = "https://user:secret@127.0.0.1:1/r.git";
constexpr std::string_view kShownUrl = "https://user:***@127.0.0.1:1/r.git";

class ShownOutput : public qel::testing::CommandHome {};

// The origin is the password URL, which git in the store rewrites to the
// local remote: the sync succeeds, and every line that names it is checked.
TEST_F(ShownOutput, UrlPasswordsAreNeverPrinted) {
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "one\n", "first notes"));  // sync unset
  (void)git_ok(seed_dir(), {"remote", "add", "origin", std::string(kUrl)});
  (void)git_ok(seed_dir(), {"config", "url." + remote().string() + ".insteadOf", std::string(kUrl)});
  SyncSettings settings = enabled();
  settings.remote_url = kUrl;
  settings.last_failure_ts = platform::rfc3339_plus_seconds(platform::now_rfc3339(), -60);
  settings.last_failure_reason = "nonzero: fatal: unable to access '" + std::string(kUrl) + "/': refused";
  write_settings(settings);

  struct Case {
    std::vector<std::string> args;
    std::string shows;  // on standard output, or on standard error when it is a note
    bool on_stderr = false;
  };
  const Case cases[] = {
      {{"status"}, std::string(kShownUrl)},
      {{"status", "--json"}, std::string(kShownUrl)},
      {{"sync", "now", "quill"}, "synced quill with " + std::string(kShownUrl)},
      {{"sync", "now", "quill", "--json"}, std::string(kShownUrl)},
      {{"sync", "enable", std::string(kUrl)}, "sync enabled: remote " + std::string(kShownUrl)},
      {{"sync", "enable", "https://user:secret2@127.0.0.1:2/s.git"},
       "keep origin " + std::string(kShownUrl) + " (", true},
  };
  for (const Case& c : cases) {
    const auto run = run_qel(c.args);
    SCOPED_TRACE(describe(c.args, run));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE((c.on_stderr ? run.err : run.out).contains(c.shows));
    EXPECT_FALSE(run.out.contains("secret"));
    EXPECT_FALSE(run.err.contains("secret"));
  }
  // The file keeps the URL as given.
  EXPECT_EQ(load_sync_settings().remote_url, "https://user:secret2@127.0.0.1:2/s.git");
}

TEST_F(ShownOutput, ControlCharactersOfSubjectsAndMessagesAreEscaped) {
  ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "one\n", "first notes"));
  const std::string subject = "alert \x1b[31mred\x1b[0m bell\a cr\r end";
  const std::string shown = "alert \\u{1b}[31mred\\u{1b}[0m bell\\u{7} cr\\r end";
  const auto tree = agent_worktree_dir("quill");
  (void)git_ok(tree, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty",
                      "-m", subject});
  // git folds white space in a stash message (the CR too): this one has none.
  const std::string message = "alert \x1b[31mred\x1b[0m bell\a";
  ASSERT_TRUE(platform::write_file(tree / "stray.md", "stray\n"));
  (void)git_ok(tree, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "stash", "push", "-q",
                      "--include-untracked", "-m", message});

  struct Case {
    std::vector<std::string> args;
    std::string shows;
  };
  const Case cases[] = {
      {{"status"}, "  " + shown + "\n"},  // the subject column, last
      {{"stash", "list"}, "On a-quill: alert \\u{1b}[31mred\\u{1b}[0m bell\\u{7}\n"},
  };
  for (const Case& c : cases) {
    const auto run = run_qel(c.args);
    SCOPED_TRACE(describe(c.args, run));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.out.contains(c.shows));
    for (const char control : {'\x1b', '\a', '\r'}) EXPECT_FALSE(run.out.contains(control)) << int{control};
  }
  // A JSON document carries the subject as it is (its strings escape controls).
  const auto json = testing::json_of(run_qel({"status", "--json"}));
  EXPECT_EQ(json["agents"][0]["head"]["subject"], subject);
}

}  // namespace
}  // namespace qel
