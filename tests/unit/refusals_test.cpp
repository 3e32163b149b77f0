// What each public call gives a host when it refuses: the error's kind and
// its whole text, one row per refusal.  A host tells "no such agent" from a
// failed worktree add, and a bad revision from a bad trigger word, by kind.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/tracked_home.hpp"
#include "qel/agent_lock.hpp"
#include "qel/commit.hpp"
#include "qel/history.hpp"
#include "qel/remove.hpp"
#include "qel/stash.hpp"
#include "qel/sync.hpp"
#include "qel/sync_report.hpp"
#include "qel/worktree.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;
using Kind = TrackedError::Kind;

// The error of a call's result, or nullopt when it worked.
template <class T>
std::optional<TrackedError> refusal(const std::expected<T, TrackedError>& result) {
  // A call that worked gives nullopt and its value is dropped. That lets calls with different
  // result types share one function type in the table.
  if (result) return std::nullopt;
  return result.error();
}

// One row of the table. It holds the call itself, not its result, so that nothing runs until the
// loop reaches the row and its trace is in place. The text members are views, so they must point
// at text that outlives the table, as string literals do.
struct Case {
  std::string_view call;
  std::function<std::optional<TrackedError>()> run;
  Kind kind;
  // Compared as a whole, not as a part, so a change of one character in the library's wording
  // fails its row.
  std::string_view message;
};

// quill, with one commit, synced.
class Refusals : public qel::testing::SyncingAgentTest {
 protected:
  void SetUp() override {
    SyncingAgentTest::SetUp();
    // A skip or a fatal assertion in the base SetUp returns only from that function. Without this
    // check the commit would go on in a home that was never finished.
    if (IsSkipped() || HasFatalFailure()) return;
    // The row that commits notes.md again depends on this one: the file is already committed and
    // unchanged, so git answers "nothing to commit".
    ASSERT_NO_FATAL_FAILURE(commit("notes.md", "notes\n", "notes"));
  }
};

// The space in "no id" is outside the allowed characters, so the id fails on its form, whether or
// not such an agent exists.
constexpr std::string_view kBadId = R"(invalid id: "no id" (must match [A-Za-z0-9_-]+))";
// "nosuch" is a well-formed id, so it passes the form check and is refused only for want of a
// worktree. restore_stash_entry reports the same lack as Stopped, with its own text.
constexpr std::string_view kNoAgent =
    R"(no agent "nosuch" in this home: it has no worktree (ensure_worktree makes one))";
// Adjacent raw literals join into one string, so the space before the first closing parenthesis
// belongs to the message.
constexpr std::string_view kDashRevision =
    R"(invalid revision: "-x" (name a commit by its id, a branch or HEAD~N; a revision may not start with '-' )"
    R"(or hold control characters))";

// The rows run in order on one home, so a row must leave quill as it found it: later ones count on
// a clean worktree and 0 stash entries.
TEST_F(Refusals, EveryCallRefusesWithItsOwnKindAndText) {
  // Revisions fail at two stages. "-x", an empty one and one with a newline are InvalidRevision by
  // form, while "nosuch" is well formed and becomes GitFailed when no commit matches. In the
  // newline row the raw literal expects a backslash and an n: the message shows the control
  // character escaped.
  const Case cases[] = {
      {"lock_agent, bad id", [] { return refusal(lock_agent("no id", 0ms)); }, Kind::InvalidId, kBadId},
      {"ensure_worktree, bad id", [] { return refusal(ensure_worktree("no id")); }, Kind::InvalidId, kBadId},
      {"commit_agent_payload, bad id", [] { return refusal(commit_agent_payload("no id", {"a.md"}, "m")); },
       Kind::InvalidId, kBadId},
      {"commit_agent_payload, nothing to commit",
       [] { return refusal(commit_agent_payload("quill", {"notes.md"}, "again")); }, Kind::GitFailed,
       "git failed: On branch a-quill\nnothing to commit, working tree clean"},
      {"agent_log, bad id", [] { return refusal(agent_log("no id", 1)); }, Kind::InvalidId, kBadId},
      {"agent_log, no such agent", [] { return refusal(agent_log("nosuch", 1)); }, Kind::NoSuchAgent, kNoAgent},
      {"show_agent_commit, no such agent", [] { return refusal(show_agent_commit("nosuch", "HEAD")); },
       Kind::NoSuchAgent, kNoAgent},
      {"show_agent_commit, revision with a dash", [] { return refusal(show_agent_commit("quill", "-x")); },
       Kind::InvalidRevision, kDashRevision},
      {"show_agent_commit, empty revision", [] { return refusal(show_agent_commit("quill", "")); },
       Kind::InvalidRevision,
       R"(invalid revision: "" (name a commit by its id, a branch or HEAD~N; a revision may not start with '-' or )"
       R"(hold control characters))"},
      {"show_agent_commit, control character", [] { return refusal(show_agent_commit("quill", "HEAD\n-p")); },
       Kind::InvalidRevision,
       R"(invalid revision: "HEAD\n-p" (name a commit by its id, a branch or HEAD~N; a revision may not start )"
       R"(with '-' or hold control characters))"},
      {"show_agent_commit, no such commit", [] { return refusal(show_agent_commit("quill", "nosuch")); },
       Kind::GitFailed, R"(git failed: no commit "nosuch" in the worktree)"},
      {"agent_commit_paths, no such agent", [] { return refusal(agent_commit_paths("nosuch", "HEAD")); },
       Kind::NoSuchAgent, kNoAgent},
      {"agent_commit_paths, revision with a dash", [] { return refusal(agent_commit_paths("quill", "-x")); },
       Kind::InvalidRevision, kDashRevision},
      {"agent_worktree_changes, no such agent", [] { return refusal(agent_worktree_changes("nosuch")); },
       Kind::NoSuchAgent, kNoAgent},
      {"remove_agent, bad id", [] { return refusal(remove_agent("no id", {})); }, Kind::InvalidId, kBadId},
      {"remove_agent, no such agent", [] { return refusal(remove_agent("nosuch", {})); }, Kind::NoSuchAgent,
       kNoAgent},
      {"sync_agent_now, bad id", [] { return refusal(sync_agent_now("no id", false)); }, Kind::InvalidId, kBadId},
      {"sync_agent_now, no such agent", [] { return refusal(sync_agent_now("nosuch", false)); }, Kind::NoSuchAgent,
       kNoAgent},
      {"sync_agent_now_report, no such agent", [] { return refusal(sync_agent_now_report("nosuch", false)); },
       Kind::NoSuchAgent, kNoAgent},
      {"read_sync_journal, bad id", [] { return refusal(read_sync_journal("no id")); }, Kind::InvalidId, kBadId},
      {"list_stash_entries, bad id", [] { return refusal(list_stash_entries("no id")); }, Kind::InvalidId, kBadId},
      {"restore_stash_entry, bad id", [] { return refusal(restore_stash_entry("no id", 0)); }, Kind::InvalidId,
       kBadId},
      {"restore_stash_entry, no such entry", [] { return refusal(restore_stash_entry("quill", 3)); }, Kind::Stopped,
       "cannot restore stash entry 3 of quill: the agent has 0 stash entries"},
      {"restore_stash_entry, no such agent", [] { return refusal(restore_stash_entry("nosuch", 0)); },
       Kind::Stopped, "cannot restore stash entry 0 of nosuch: the agent has no worktree"},
      {"drop_stash_entry, bad id", [] { return refusal(drop_stash_entry("no id", 0)); }, Kind::InvalidId, kBadId},
      {"drop_stash_entry, no such entry", [] { return refusal(drop_stash_entry("quill", 3)); }, Kind::Stopped,
       "cannot drop stash entry 3 of quill: the agent has 0 stash entries"},
  };
  for (const Case& c : cases) {
    // All rows fail on the same lines below, so the trace is what names the row.
    SCOPED_TRACE(c.call);
    const auto error = c.run();
    // Fatal, because reading an empty optional below would be undefined. It also ends the test, so
    // the rows after it do not run.
    ASSERT_TRUE(error.has_value()) << "the call worked";
    // Not fatal, so a wrong kind still lets the message be compared and the next rows run.
    EXPECT_EQ(error->kind(), c.kind) << error->debug();
    EXPECT_EQ(error->message(), c.message);
  }
}

}  // namespace
}  // namespace qel
