// Ids that differ only in case from an existing agent, given to every call
// that reads or changes an agent's worktree, branch or remote branch.  Where
// file names ignore case (Windows) a lookup of "Quill" finds quill's
// worktree and ref files: each call refuses with IdClash naming quill and
// changes nothing.  Elsewhere "Quill" is another agent, one without a
// worktree, and no call takes it for quill.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "common/owlery/layout.hpp"
#include "common/platform/names.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/sync_now.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked_home.hpp"
#include "qel/agent_status.hpp"
#include "qel/history.hpp"
#include "qel/remove.hpp"
#include "qel/stash.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using qel::testing::git_ok;

class IdCase : public qel::testing::TrackedHomeTest {};

// What a call gave: its error, when it failed.
template <class T>
std::optional<TrackedError> error_of(const std::expected<T, TrackedError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST_F(IdCase, EveryCallOnAnAgentRefusesAnIdThatDiffersOnlyInCase) {
  const fs::path remote = scratch() / "remote.git";
  ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to_new_remote(remote));
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  std::ofstream(*worktree / "notes.md") << "notes\n";
  ASSERT_TRUE(commit_agent_payload("quill", {"notes.md"}, "notes"));  // and pushed
  std::ofstream(*worktree / "aside.md") << "aside\n";
  (void)git_ok(*worktree,
               {"-c", "user.name=t", "-c", "user.email=t@example.com", "stash", "push", "-u", "-m", "aside"});
  std::ofstream(*worktree / "draft.md") << "draft\n";
  // What quill is: every call below must leave it so.
  const auto state = [&] {
    return git_ok(seed_dir(), {"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads/", "refs/stash"}) +
           "\n" + git_ok(remote, {"for-each-ref", "--format=%(refname) %(objectname)"}) + "\n" +
           git_ok(*worktree, {"status", "--porcelain", "--untracked-files=all"});
  };
  const std::string before = state();

  struct Call {
    std::string_view name;
    std::string_view id;
    std::function<std::optional<TrackedError>(std::string_view)> run;
  };
  const Call calls[] = {
      {"log", "Quill", [](std::string_view id) { return error_of(agent_log(id, 10)); }},
      {"show", "qUILL", [](std::string_view id) { return error_of(show_agent_commit(id, "HEAD")); }},
      {"diff", "Quill", [](std::string_view id) { return error_of(agent_worktree_changes(id)); }},
      {"stash list", "Quill", [](std::string_view id) { return error_of(list_stash_entries(id)); }},
      {"stash restore", "QUILL", [](std::string_view id) { return error_of(restore_stash_entry(id, 0)); }},
      {"sync now", "Quill", [](std::string_view id) { return error_of(sync_agent_now_report(id, true)); }},
      {"remove", "Quill", [](std::string_view id) { return error_of(remove_agent(id, {.force = true})); }},
      {"remove --remote", "QUILL",
       [](std::string_view id) { return error_of(remove_agent(id, {.force = true, .remote = true})); }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    const auto error = call.run(call.id);
    if constexpr (platform::kNamesIgnoreCase) {
      EXPECT_EQ(error ? error->debug() : "(no error)", fmt::format(R"(IdClash("{}", "quill"))", call.id));
    } else if (error) {
      EXPECT_NE(error->kind(), TrackedError::Kind::IdClash) << error->debug();
    }
    EXPECT_EQ(state(), before);
  }
  // The status of one agent: none for an id that is not quill's.
  EXPECT_TRUE(agent_head("quill"));
  EXPECT_FALSE(agent_head("Quill"));
}

}  // namespace
}  // namespace qel
