// A worktree whose .git no longer leads to the store's record of it: every
// call that would run git there refuses before the first run.
#include "common/tracked/worktree_link.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/tracked_home.hpp"
#include "qel/agent_status.hpp"
#include "qel/commit.hpp"
#include "qel/history.hpp"
#include "qel/remove.hpp"
#include "qel/stash.hpp"
#include "qel/sync.hpp"
#include "qel/worktree.hpp"

namespace qel {

using detail::check_worktree_link;

namespace {

namespace fs = std::filesystem;
using qel::testing::git_ok;

// Sets up two agents, quill and wren, each with one commit, and an unrelated repository called the
// victim. The tests change where quill's .git leads, while wren and the victim are what a misled
// git run could damage.
class WorktreeLink : public qel::testing::TrackedHomeTest {
 protected:
  void SetUp() override {
    TrackedHomeTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(testing::enable_sync_to_new_remote(scratch() / "remote.git"));
    for (const char* id : {"quill", "wren"}) {
      ASSERT_TRUE(ensure_worktree(id));
      ASSERT_TRUE(platform::write_file(agent_worktree_dir(id) / "notes.md", "notes\n"));
      ASSERT_TRUE(commit_agent_payload(id, {"notes.md"}, "first"));
    }
    victim_ = scratch() / "victim";
    fs::create_directories(victim_);
    (void)git_ok(victim_, {"init", "-q", "-b", "work"});
    (void)testing::commit_file(victim_, "own.md", "own\n", "the victim's own commit");
    // Left uncommitted, so that the victim also has work in its files that a stray git run could
    // stage, commit or overwrite.
    ASSERT_TRUE(platform::write_file(victim_ / "own.md", "own, edited\n"));
  }
  static fs::path dot_git() { return agent_worktree_dir("quill") / ".git"; }
  fs::path victim_;
};

// Every call that runs git in an agent's worktree, as an error text (empty
// when it went ahead).
struct EntryPoint {
  std::string_view name;
  std::function<std::string()> run;
};

// Fits any result that tests as true on success and otherwise has an error with a message.
template <class Result>
std::string error_text(const Result& result) {
  return result ? std::string() : result.error().message();
}

// The calls run in this order on the same tampered worktree, so none of them may repair or remove
// it on the way. agent_head reports no error of its own, so a missing head is turned into a text
// here.
std::vector<EntryPoint> entry_points() {
  return {
      {"ensure_worktree", [] { return error_text(ensure_worktree("quill")); }},
      {"commit_agent_payload", [] { return error_text(commit_agent_payload("quill", {"notes.md"}, "second")); }},
      {"sync_agent_now", [] { return error_text(sync_agent_now("quill", /*ignore_backoff=*/true)); }},
      {"agent_log", [] { return error_text(agent_log("quill", 10)); }},
      {"show_agent_commit", [] { return error_text(show_agent_commit("quill", "HEAD")); }},
      {"agent_worktree_changes", [] { return error_text(agent_worktree_changes("quill")); }},
      {"restore_stash_entry", [] { return error_text(restore_stash_entry("quill", 0)); }},
      {"read_agent_statuses", [] { return error_text(read_agent_statuses()); }},
      {"remove_agent", [] { return error_text(remove_agent("quill", {.force = true})); }},
      {"agent_head", [] { return agent_head("quill") ? std::string() : std::string("no head"); }},
  };
}

TEST_F(WorktreeLink, EveryCallRefusesAWorktreeThatIsNotTheStores) {
  struct Case {
    std::string_view name;
    // Points quill's .git somewhere else; the victim is passed in for the case that needs it.
    std::function<void(const fs::path& victim)> tamper;
    // What the message says right after the path of the .git file.
    std::string_view says;
  };
  const fs::path store = seed_dir();
  // An ASSERT that fails in here only leaves the lambda, which is why the loop wraps each
  // tampering in ASSERT_NO_FATAL_FAILURE.
  const auto link_to = [](const fs::path& gitdir) {
    ASSERT_TRUE(platform::write_file(dot_git(), "gitdir: " + platform::path_text(gitdir) + "\n"));
  };
  const Case cases[] = {
      {"another repository", [&](const fs::path& victim) { link_to(victim / ".git"); }, " leads to "},
      {"another agent's record", [&](const fs::path&) { link_to(store / "worktrees" / "wren"); }, " leads to "},
      {"the store itself", [&](const fs::path&) { link_to(store); }, " leads to "},
      {"a repository of its own",
       [&](const fs::path&) {
         // The link file goes first, since git init would follow its gitdir line to the store's
         // record and make no repository here.
         fs::remove(dot_git());
         (void)git_ok(agent_worktree_dir("quill"), {"init", "-q"});
       },
       " is a repository of its own"},
      {"no gitdir line", [&](const fs::path&) { ASSERT_TRUE(platform::write_file(dot_git(), "nonsense\n")); },
       " names no git directory"},
  };
  // Kept so that each round can put the true link back.
  const std::string original = *platform::read_file(dot_git());
  // Gives the refused commits a real change to record, and the commit after the loop something to
  // land.
  ASSERT_TRUE(platform::write_file(agent_worktree_dir("quill") / "notes.md", "notes, edited\n"));
  // Taken once, before the first tampering: no round may move wren or the store's main branch, so
  // every round is held to the same state.
  const std::string wren = testing::repository_state(agent_worktree_dir("wren"));
  const std::string main = git_ok(store, {"rev-parse", "refs/heads/main"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string victim = testing::repository_state(victim_);
    ASSERT_NO_FATAL_FAILURE(c.tamper(victim_));
    for (const EntryPoint& entry : entry_points()) {
      SCOPED_TRACE(entry.name);
      const std::string refused = entry.run();
      EXPECT_NE(refused, "");
      // Its text is the "no head" made up above, so there is no message to look into.
      if (entry.name == "agent_head") continue;
      // Checks the text up to and including the reason. Where the link leads, which follows "
      // leads to ", is left open.
      EXPECT_TRUE(refused.contains("the worktree of agent \"quill\" is not the store's: " +
                                   git_path_text(dot_git()) + std::string(c.says)))
          << refused;
    }
    EXPECT_EQ(testing::repository_state(victim_), victim);
    EXPECT_EQ(testing::repository_state(agent_worktree_dir("wren")), wren);
    EXPECT_EQ(git_ok(store, {"rev-parse", "refs/heads/main"}), main);
    std::error_code ignored;
    // One case leaves a directory in place of the .git file, so it has to be removed whole before
    // the file can be written again.
    fs::remove_all(dot_git(), ignored);
    ASSERT_TRUE(platform::write_file(dot_git(), original));
  }
  // Linked back, the worktree is the store's again and nothing of it was lost.
  EXPECT_TRUE(commit_agent_payload("quill", {"notes.md"}, "second"));
  // The branch's newest commit is the one just made, so the restored link leads to quill's own
  // branch.
  EXPECT_EQ(git_ok(store, {"log", "-1", "--format=%s", "refs/heads/a-quill"}), "second");
}

// git takes a relative gitdir line, and one spelled with other separators:
// the directories are compared, not the texts.
TEST_F(WorktreeLink, OtherSpellingsOfTheRecordPass) {
  const fs::path record = seed_dir() / "worktrees" / "quill";
  // The first spelling is relative to the worktree: two steps up from agents/quill is the
  // directory that also holds seed. The others name the same record with an extra "." step and
  // with a trailing slash.
  std::vector<std::string> spellings = {
      "../../seed/worktrees/quill",
      platform::path_text(seed_dir() / "worktrees" / "." / "quill"),
      platform::path_text(record) + "/",
  };
#ifdef _WIN32
  // Names that ignore case, and either separator.
  std::string other_case = platform::path_text(record);
  // Raises only the letters a to z, so "quill" becomes "QUILL" and other bytes stay as they are.
  std::ranges::transform(other_case, other_case.begin(),
                         [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  std::ranges::replace(other_case, '/', '\\');
  spellings.push_back(other_case);
#endif
  // Numbers the content, "notes 1", "notes 2" and so on, so that every round has a change to
  // commit.
  int commits = 0;
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    // The line ends in a carriage return and a newline, which must not be taken as part of the
    // path.
    ASSERT_TRUE(platform::write_file(dot_git(), "gitdir: " + spelling + "\r\n"));
    EXPECT_TRUE(check_worktree_link("quill"));
    const std::string content = fmt::format("notes {}\n", ++commits);
    ASSERT_TRUE(platform::write_file(agent_worktree_dir("quill") / "notes.md", content));
    const auto committed = commit_agent_payload("quill", {"notes.md"}, content);
    EXPECT_TRUE(committed) << committed.error().message();
    // Reads the file back from the branch in the store, which shows that the commit landed there.
    // The content is trimmed because git_ok gives its output without the final newline.
    EXPECT_EQ(git_ok(seed_dir(), {"show", "refs/heads/a-quill:notes.md"}), text::trim(content));
  }
}

}  // namespace
}  // namespace qel
