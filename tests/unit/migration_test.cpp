// Import of the older flat layout against a real git in a private home.
#include "common/tracked/migration.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/git/limits.hpp"
#include "common/owlery/layout.hpp"
#include "common/platform/directory.hpp"
#include "common/platform/files.hpp"
#include "common/tracked/commit.hpp"
#include "common/platform/names.hpp"
#include "common/tracked/store.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked_home.hpp"
#include "support/wait_for_path.hpp"

#if !defined(_WIN32)
#include "common/children.hpp"
#include "common/tracked/agent_lock.hpp"
#endif

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::EnvGuard;
using qel::testing::git_ok;
using qel::testing::git_output;
using qel::testing::GitRecorder;
using qel::testing::GitRule;
using qel::testing::CurrentDirGuard;
using qel::testing::ImmutableDirectory;
using qel::testing::ScopedEnv;
using qel::testing::StderrCapture;
using qel::testing::wait_for_path;

constexpr std::string_view kMachine = "BOX-7";

void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string read(const fs::path& path) {
  const auto bytes = platform::read_file(path);
  EXPECT_TRUE(bytes) << path << ": " << bytes.error().message();
  return bytes.value_or("");
}

bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> items) {
  std::ranges::sort(items);
  return items;
}

// What the recorder saw run with `-C <dir> <verb> ` (after the leading
// arguments of every run), the rest of each line.
std::vector<std::string> runs_in(const GitRecorder& recorder, const fs::path& dir, std::string_view verb) {
  const std::string prefix = fmt::format("-c core.longpaths=true -C {} {} ", platform::path_text(dir), verb);
  std::vector<std::string> rest;
  for (const auto& line : recorder.calls()) {
    if (line.starts_with(prefix)) rest.push_back(line.substr(prefix.size()));
  }
  return rest;
}

// The runs that staged a payload in `dir`: one for all its names, which git
// reads from its standard input.
std::size_t stagings_in(const GitRecorder& recorder, const fs::path& dir) {
  const std::string line =
      fmt::format("-c core.longpaths=true -C {} --literal-pathspecs add -f --pathspec-from-file=- --pathspec-file-nul",
                  platform::path_text(dir));
  return static_cast<std::size_t>(std::ranges::count(recorder.calls(), line));
}

bool branch_exists(std::string_view id) {
  return git_output(seed_dir(), {"rev-parse", "--verify", "-q", "refs/heads/" + agent_branch(id)}).success;
}

// A private home whose current directory is a known project, so that the
// stamp appended to every commit message is known in full.
class Migration : public qel::testing::TrackedHomeTest {
 protected:
  void SetUp() override {
    TrackedHomeTest::SetUp();
    if (IsSkipped()) return;
    computer_.emplace("COMPUTERNAME", platform::path_from_text(kMachine).native());
    const fs::path project = scratch() / "proj";
    (void)git_ok(scratch(), {"init", "-q", "-b", "main", platform::path_text(project)});
    head_ = qel::testing::commit_file(project, "README", "x\n", "start");
    cwd_.emplace(project);
  }

  [[nodiscard]] std::string stamp() const {
    return fmt::format("Machine: {}\nProject: proj\nBranch: main\nHead-SHA: {}\nHead-Subject: start", kMachine, head_);
  }

 private:
  std::optional<ScopedEnv> computer_;
  std::string head_;
  std::optional<CurrentDirGuard> cwd_;
};

struct Imported {
  std::string id;
  std::vector<std::pair<std::string, std::string>> files;  // in staging order, info.json left out
};

// Checks one agent's migration commit: on top of the seed, holding exactly
// its files and info.json, staged in one run, with the message and the stamp.
void expect_imported(const Imported& agent, const GitRecorder& recorder, std::string_view stamp) {
  SCOPED_TRACE(agent.id);
  const fs::path worktree = agent_worktree_dir(agent.id);
  ASSERT_TRUE(fs::exists(worktree / ".git"));
  EXPECT_EQ(git_ok(worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), agent_branch(agent.id));
  EXPECT_EQ(git_ok(worktree, {"rev-parse", "HEAD~1"}), git_ok(seed_dir(), {"rev-parse", "main"}));
  EXPECT_EQ(git_ok(worktree, {"log", "-1", "--format=%B"}),
            fmt::format("migrate: {} \u2014 import legacy flat layout\n\n{}", agent.id, stamp));

  std::vector<std::string> names;
  for (const auto& [name, content] : agent.files) {
    names.push_back(name);
    EXPECT_EQ(read(worktree / name), content) << name;
  }
  names.emplace_back("info.json");
  EXPECT_EQ(lines(git_ok(worktree, {"show", "--name-only", "--format=", "HEAD"})), sorted(names));
  EXPECT_EQ(stagings_in(recorder, worktree), 1u);
  EXPECT_EQ(git_ok(worktree, {"status", "--porcelain"}), "");

  const auto info = nlohmann::ordered_json::parse(read(worktree / "info.json"), nullptr, false);
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info.value("agent_id", ""), agent.id);
  EXPECT_EQ(info.value("last_machine_name", ""), kMachine);
}

TEST_F(Migration, FlatLayoutIsImportedOneCommitPerAgentInByteOrder) {
  ASSERT_TRUE(init_tracked_store());
  const fs::path tracked = tracked_dir();
  put(tracked / "b.log", "b log\n");
  put(tracked / "a.md", "a context\n");
  put(tracked / "a.log", "a log\n");
  put(tracked / "b-memformat.xml", "<b/>\n");
  put(tracked / "Z.md", "Z context\n");  // upper case sorts first in byte order
  const std::pair<std::string_view, std::string_view> left_alone[] = {
      {"seed.log", "reserved 1"},       {"agents.md", "reserved 2"}, {"projects-memformat.xml", "reserved 3"},
      {"my agent.log", "blank"},        {"x.y.md", "dot"},           {"notes.txt", "no suffix"},
      {"c.log/inner.txt", "directory"}, {"f.LOG", "suffix case"},
  };
  for (const auto& [name, content] : left_alone) put(tracked / name, content);
  put(tracked / ".git" / "HEAD", "ref: refs/heads/master\n");

  GitRecorder recorder;
  StderrCapture stderr_capture;
  const auto migrated = migrate_legacy_layout(/*orphan_recovery=*/false);
  const std::string err = stderr_capture.take();
  ASSERT_TRUE(migrated) << migrated.error().debug();
  EXPECT_EQ(*migrated, 3u);
  EXPECT_EQ(err, fmt::format("tracked: removed Phase 23-era ghost .git/ at {}\n"
                             "migrated 3 agents to forked layout\n",
                             git_path_text(tracked / ".git")));

  // One worktree per agent, and no nested migration adding more.  Agents are
  // taken in byte order but imported side by side: the adds come in any order.
  std::vector<std::string> added;
  for (const auto& rest : runs_in(recorder, seed_dir(), "worktree")) {
    if (rest.starts_with("add ")) added.push_back(rest);
  }
  std::ranges::sort(added);
  EXPECT_EQ(added, (std::vector<std::string>{"add ../agents/Z -b a-Z main", "add ../agents/a -b a-a main",
                                             "add ../agents/b -b a-b main"}));
  const Imported imported[] = {
      {"Z", {{"live_context.md", "Z context\n"}}},
      {"a", {{"daemon.log", "a log\n"}, {"live_context.md", "a context\n"}}},
      {"b", {{"daemon.log", "b log\n"}, {"memformat.xml", "<b/>\n"}}},
  };
  for (const auto& agent : imported) expect_imported(agent, recorder, stamp());
  for (std::string_view moved : {"a.log", "a.md", "b.log", "b-memformat.xml", "Z.md"}) {
    EXPECT_FALSE(present(tracked / moved)) << moved;
  }

  for (const auto& [name, content] : left_alone) {
    EXPECT_EQ(read(tracked / name), content) << name;
  }
  EXPECT_FALSE(present(tracked / ".git"));
  for (std::string_view skipped : {"seed", "agents", "projects", "c", "x", "f"}) {
    SCOPED_TRACE(skipped);
    EXPECT_FALSE(present(agent_worktree_dir(skipped)));
    EXPECT_FALSE(branch_exists(skipped));
  }
}

TEST_F(Migration, CommitMessageTellsOrphanRecoveryOnALaterOpen) {
  enum class Open { Store, Worktree };
  struct Case {
    const char* name;
    bool store_first;  // the store exists before the flat file appears
    Open open;
    std::string_view subject;
  };
  const Case cases[] = {
      {"fresh home, store opened", false, Open::Store, "migrate: x \u2014 import legacy flat layout"},
      {"fresh home, worktree requested", false, Open::Worktree, "migrate: x \u2014 import legacy flat layout"},
      {"store present, store opened", true, Open::Store,
       "migrate: x \u2014 import legacy flat layout (orphan recovery)"},
      {"store present, worktree requested", true, Open::Worktree,
       "migrate: x \u2014 import legacy flat layout (orphan recovery)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard own_home(scratch() / fmt::format("home-{}", n++));
    if (c.store_first) {
      ASSERT_TRUE(ensure_worktree("other"));
    }
    put(tracked_dir() / "x.md", "x context\n");

    StderrCapture stderr_capture;
    if (c.open == Open::Store) {
      const auto store = init_tracked_store();
      ASSERT_TRUE(store) << store.error().debug();
    } else {
      const auto worktree = ensure_worktree("other");
      ASSERT_TRUE(worktree) << worktree.error().debug();
    }
    EXPECT_EQ(stderr_capture.take(), "migrated 1 agents to forked layout\n");
    const fs::path worktree = agent_worktree_dir("x");
    EXPECT_EQ(git_ok(worktree, {"log", "-1", "--format=%B"}), fmt::format("{}\n\n{}", c.subject, stamp()));
    EXPECT_EQ(git_ok(worktree, {"rev-list", "--count", "HEAD"}), "2");
    EXPECT_EQ(read(worktree / "live_context.md"), "x context\n");
    EXPECT_FALSE(present(tracked_dir() / "x.md"));
  }
}

// Legacy files whose id differs only in case from an agent with a worktree:
// where names ignore case they would land in that agent's worktree (one of
// them over a file of its own) and be committed on its branch, so they stay
// flat with a warning; where names are case-sensitive they are an agent of
// their own.
TEST_F(Migration, LegacyIdThatDiffersOnlyInCaseFromAnAgent) {
  ASSERT_TRUE(init_tracked_store());
  const auto lower = ensure_worktree("quill");
  ASSERT_TRUE(lower) << lower.error().debug();
  put(*lower / "live_context.md", "quill's own\n");
  const fs::path tracked = tracked_dir();
  put(tracked / "Quill.md", "legacy context\n");
  put(tracked / "Quill.log", "legacy log\n");

  StderrCapture stderr_capture;
  const auto migrated = migrate_legacy_layout(false);
  const std::string err = stderr_capture.take();
  ASSERT_TRUE(migrated) << migrated.error().debug();
  EXPECT_EQ(read(*lower / "live_context.md"), "quill's own\n");
  if constexpr (platform::kNamesIgnoreCase) {
    EXPECT_EQ(*migrated, 0u);
    EXPECT_EQ(err,
              "WARNING: cannot create worktree for Quill: id \"Quill\" clashes with agent \"quill\": file names here "
              "do not tell ids apart by case (skipping migration for this agent)\n");
    EXPECT_EQ(read(tracked / "Quill.md"), "legacy context\n");
    EXPECT_EQ(read(tracked / "Quill.log"), "legacy log\n");
    EXPECT_FALSE(present(*lower / "daemon.log"));
    EXPECT_EQ(git_ok(*lower, {"rev-list", "--count", "HEAD"}), "1");
  } else {
    EXPECT_EQ(*migrated, 1u);
    EXPECT_EQ(read(agent_worktree_dir("Quill") / "live_context.md"), "legacy context\n");
    EXPECT_EQ(read(agent_worktree_dir("Quill") / "daemon.log"), "legacy log\n");
  }
}

TEST_F(Migration, AgentWhoseWorktreeCannotBeMadeStaysFlat) {
  ASSERT_TRUE(init_tracked_store());
  const fs::path tracked = tracked_dir();
  put(tracked / "bad.log", "bad log\n");
  put(tracked / "bad.md", "bad context\n");
  put(tracked / "good.log", "good log\n");

  GitRecorder recorder({GitRule("*worktree add ../agents/bad *").write_stderr("refused").exit(1)});
  StderrCapture stderr_capture;
  const auto migrated = migrate_legacy_layout(false);
  const std::string err = stderr_capture.take();
  ASSERT_TRUE(migrated) << migrated.error().debug();
  EXPECT_EQ(*migrated, 1u);
  EXPECT_EQ(err,
            "WARNING: cannot create worktree for bad: worktree add failed: refused "
            "(skipping migration for this agent)\n"
            "migrated 1 agents to forked layout\n");
  EXPECT_EQ(read(tracked / "bad.log"), "bad log\n");
  EXPECT_EQ(read(tracked / "bad.md"), "bad context\n");
  EXPECT_FALSE(fs::exists(agent_worktree_dir("bad") / ".git"));
  EXPECT_FALSE(present(tracked / "good.log"));
  expect_imported({"good", {{"daemon.log", "good log\n"}}}, recorder, stamp());
}

// Agents are imported side by side, each committed exactly once, and agents
// whose worktree cannot be made stay flat without stopping the others.
// Depends on speed, with room: the slow agent's add waits 600 ms before it
// runs (its limit is 2 s), and another thread starts an add within that.
TEST_F(Migration, AgentsAreImportedSideBySideEachCommittedOnce) {
  ASSERT_TRUE(init_tracked_store());
  const fs::path tracked = tracked_dir();
  std::vector<std::string> good{"0slow"};  // first in byte order
  for (int i = 0; i < 16; ++i) good.push_back(fmt::format("agent{:02}", i));
  const std::array<std::string_view, 2> bad{"bad1", "bad2"};
  for (const auto& id : good) put(tracked / (id + ".log"), id + " log\n");
  for (std::string_view id : bad) put(tracked / (std::string(id) + ".md"), "kept\n");

  GitRecorder recorder({GitRule("*worktree add ../agents/0slow *").sleep(600ms).run_git(),
                        GitRule("*worktree add ../agents/bad1 *").write_stderr("refused").exit(1),
                        GitRule("*worktree add ../agents/bad2 *").write_stderr("refused").exit(1)});
  StderrCapture stderr_capture;
  const auto migrated = migrate_legacy_layout(false);
  const std::string err = stderr_capture.take();
  ASSERT_TRUE(migrated) << migrated.error().debug();
  EXPECT_EQ(*migrated, good.size());
  for (std::string_view id : bad) {
    EXPECT_TRUE(err.contains(fmt::format("WARNING: cannot create worktree for {}: worktree add failed: refused "
                                         "(skipping migration for this agent)\n",
                                         id)))
        << err;
    EXPECT_EQ(read(tracked / (std::string(id) + ".md")), "kept\n");
    EXPECT_FALSE(branch_exists(id));
  }
  EXPECT_TRUE(err.ends_with(fmt::format("migrated {} agents to forked layout\n", good.size()))) << err;

  const std::vector<std::string> calls = recorder.calls();
  for (const auto& id : good) {
    SCOPED_TRACE(id);
    const fs::path worktree = agent_worktree_dir(id);
    EXPECT_EQ(git_ok(worktree, {"rev-list", "--count", "main..HEAD"}), "1");
    EXPECT_EQ(git_ok(worktree, {"log", "-1", "--format=%s"}), fmt::format("migrate: {} \u2014 import legacy flat layout", id));
    EXPECT_EQ(read(worktree / "daemon.log"), id + " log\n");
    const std::string in_worktree = fmt::format("-c core.longpaths=true -C {} ", platform::path_text(worktree));
    EXPECT_EQ(std::ranges::count_if(calls,
                                    [&](const std::string& call) {
                                      return call.starts_with(in_worktree) &&
                                             call.contains(" commit --allow-empty-message ");
                                    }),
              1);
    EXPECT_FALSE(present(tracked / (id + ".log")));
  }

  // Another agent's add began while the slow one's was still running: before
  // the slow agent's first git run in its new worktree.
  const std::string slow_prefix = fmt::format("-c core.longpaths=true -C {} ", platform::path_text(agent_worktree_dir("0slow")));
  const auto slow_next = std::ranges::find_if(calls, [&](const std::string& call) { return call.starts_with(slow_prefix); });
  const auto other_add = std::ranges::find_if(calls, [](const std::string& call) {
    return call.contains("worktree add ../agents/agent");
  });
  ASSERT_NE(slow_next, calls.end());
  EXPECT_LT(other_add - calls.begin(), slow_next - calls.begin());
}

TEST_F(Migration, FailedCommitLeavesFilesMovedAndUncounted) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::size_t migrated;
    std::string_view final_line;
  };
  const Case cases[] = {
      {"another agent still counts", {"bad1", "ok1"}, 1, "migrated 1 agents to forked layout\n"},
      {"nobody counted", {"bad2"}, 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard own_home(scratch() / fmt::format("home-{}", n++));
    ASSERT_TRUE(init_tracked_store());
    const fs::path tracked = tracked_dir();
    for (const auto& id : c.ids) put(tracked / (id + ".log"), id + " log\n");

    const std::string& bad = c.ids.front();
    const std::string commit_in_bad =
        "-c core.longpaths=true -C " + platform::path_text(agent_worktree_dir(bad)) + " * commit *";
    GitRecorder recorder({GitRule(commit_in_bad).write_stderr("no commit today").exit(1)});
    StderrCapture stderr_capture;
    const auto migrated = migrate_legacy_layout(false);
    const std::string err = stderr_capture.take();
    ASSERT_TRUE(migrated) << migrated.error().debug();
    EXPECT_EQ(*migrated, c.migrated);
    EXPECT_EQ(err, fmt::format("WARNING: migration commit failed for {}: git failed: no commit today "
                               "(files moved on disk but not committed)\n{}",
                               bad, c.final_line));

    const fs::path worktree = agent_worktree_dir(bad);
    EXPECT_FALSE(present(tracked / (bad + ".log")));
    EXPECT_EQ(read(worktree / "daemon.log"), bad + " log\n");
    EXPECT_TRUE(fs::exists(worktree / "info.json"));
    EXPECT_EQ(git_ok(worktree, {"rev-list", "--count", "HEAD"}), "1");
    // The failed commit takes back what it staged: the files wait unstaged.
    EXPECT_EQ(lines(git_ok(worktree, {"status", "--porcelain", "--untracked-files=all"})),
              (std::vector<std::string>{"?? daemon.log", "?? info.json"}));
    for (std::size_t i = 1; i < c.ids.size(); ++i) {
      expect_imported({c.ids[i], {{"daemon.log", c.ids[i] + " log\n"}}}, recorder, stamp());
    }
  }
}

TEST_F(Migration, NothingToMigrateRunsNoGit) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool stray_git;
    std::string_view err;  // {0}: the stray .git
  };
  const Case cases[] = {
      {"empty", {}, false, ""},
      {"reserved and invalid names only",
       {"seed.log", "agents.md", "projects-memformat.xml", "a b.md", "-memformat.xml", ".log"},
       false,
       ""},
      {"stray .git only", {}, true, "tracked: removed Phase 23-era ghost .git/ at {0}\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard own_home(scratch() / fmt::format("home-{}", n++));
    ASSERT_TRUE(init_tracked_store());
    const fs::path tracked = tracked_dir();
    for (const auto& name : c.files) put(tracked / name, "kept");
    if (c.stray_git) put(tracked / ".git" / "objects" / "info" / "packs", "");

    GitRecorder recorder;
    StderrCapture stderr_capture;
    const auto migrated = migrate_legacy_layout(false);
    const std::string err = stderr_capture.take();
    ASSERT_TRUE(migrated) << migrated.error().debug();
    EXPECT_EQ(*migrated, 0u);
    EXPECT_EQ(err, fmt::format(fmt::runtime(c.err), git_path_text(tracked / ".git")));
    EXPECT_EQ(recorder.calls(), std::vector<std::string>{});
    EXPECT_FALSE(present(tracked / ".git"));
    for (const auto& name : c.files) {
      EXPECT_EQ(read(tracked / name), "kept") << name;
    }
  }
}

// Linked legacy files are never followed: a link to a file outside is left
// with a warning, a dangling one silently, and the other agents migrate.
TEST_F(Migration, LinkedLegacyFilesAreLeftAlone) {
  ASSERT_TRUE(init_tracked_store());
  const fs::path tracked = tracked_dir();
  put(scratch() / "outside.txt", "outside\n");
  std::error_code link_error;
  fs::create_symlink(scratch() / "outside.txt", tracked / "d.log", link_error);
  if (link_error) {
    // Wine has no symbolic links; Windows makes them only with a privilege.
    GTEST_SKIP() << "this system makes no symbolic links: " << link_error.message();
  }
  fs::create_symlink(scratch() / "missing.txt", tracked / "e.log");
  put(tracked / "a.log", "a log\n");

  GitRecorder recorder;
  StderrCapture stderr_capture;
  const auto migrated = migrate_legacy_layout(false);
  const std::string err = stderr_capture.take();
  ASSERT_TRUE(migrated) << migrated.error().debug();
  EXPECT_EQ(*migrated, 1u);
  EXPECT_EQ(err, fmt::format("WARNING: skipping symlinked legacy file {}\nmigrated 1 agents to forked layout\n",
                             platform::path_text(tracked / "d.log")));
  expect_imported({"a", {{"daemon.log", "a log\n"}}}, recorder, stamp());
  EXPECT_TRUE(fs::is_symlink(tracked / "d.log"));
  EXPECT_EQ(fs::read_symlink(tracked / "d.log"), scratch() / "outside.txt");
  EXPECT_EQ(read(scratch() / "outside.txt"), "outside\n");
  EXPECT_TRUE(fs::is_symlink(tracked / "e.log"));
  for (std::string_view skipped : {"d", "e"}) {
    SCOPED_TRACE(skipped);
    EXPECT_FALSE(present(agent_worktree_dir(skipped)));
    EXPECT_FALSE(branch_exists(skipped));
  }
}

// The import names every agent it could not import, whichever step failed,
// and counts those it committed; the others of the same import still land.
TEST_F(Migration, ImportNamesTheAgentsItCouldNotImport) {
  enum class Failing { WorktreeAdd, Commit, FileMove };
  struct Case {
    const char* name;
    Failing failing;
    std::size_t committed;  // "good" always, "bad" when only one of its files failed
  };
  constexpr Case kCases[] = {
      {"its worktree cannot be made", Failing::WorktreeAdd, 1},
      {"its import commit fails", Failing::Commit, 1},
      {"a file can neither be moved nor copied", Failing::FileMove, 2},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EnvGuard own_home(scratch() / fmt::format("failing-home-{}", n++));
    ASSERT_TRUE(init_tracked_store());
    std::vector<GitRule> rules;
    if (c.failing == Failing::WorktreeAdd) {
      rules.push_back(GitRule("*worktree add ../agents/bad *").write_stderr("refused").exit(1));
    } else if (c.failing == Failing::Commit) {
      const std::string bad = platform::path_text(agent_worktree_dir("bad"));
      rules.push_back(GitRule("-c core.longpaths=true -C " + bad + " * commit *").write_stderr("no room").exit(1));
    } else {
      const auto worktree = ensure_worktree("bad");
      ASSERT_TRUE(worktree) << worktree.error().debug();
      put(*worktree / "daemon.log" / "inner.txt", "in the way\n");
    }
    // The legacy files come once the store and any worktree are made: the
    // first opening would import them.
    const fs::path tracked = tracked_dir();
    put(tracked / "bad.log", "bad log\n");
    put(tracked / "bad.md", "bad context\n");
    put(tracked / "good.log", "good log\n");
    const GitRecorder recorder(rules);
    StderrCapture stderr_capture;
    const auto imported = import_legacy_layout(false);
    (void)stderr_capture.take();
    ASSERT_TRUE(imported) << imported.error().debug();
    EXPECT_EQ(imported->committed, c.committed);
    EXPECT_EQ(imported->failed, std::vector<std::string>{"bad"});
  }
}

TEST_F(Migration, FileThatCannotBeMovedOrCopiedStaysFlat) {
  // A directory where daemon.log should go stops both the rename and the copy.
  const auto worktree = ensure_worktree("a");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  put(*worktree / "daemon.log" / "inner.txt", "in the way\n");
  const fs::path tracked = tracked_dir();
  put(tracked / "a.log", "a log\n");
  put(tracked / "a.md", "a context\n");

  GitRecorder recorder;
  StderrCapture stderr_capture;
  const auto migrated = migrate_legacy_layout(false);
  const std::string err = stderr_capture.take();
  ASSERT_TRUE(migrated) << migrated.error().debug();
  EXPECT_EQ(*migrated, 1u);
  const auto err_lines = lines(err);
  ASSERT_EQ(err_lines.size(), 2u) << err;
  const std::string prefix = fmt::format("WARNING: cannot migrate {}: rename failed and copy failed (",
                                         platform::path_text(tracked / "a.log"));
  EXPECT_TRUE(err_lines[0].starts_with(prefix) && err_lines[0].ends_with(")") &&
              err_lines[0].size() > prefix.size() + 1)
      << err_lines[0];
  EXPECT_EQ(err_lines[1], "migrated 1 agents to forked layout");

  EXPECT_EQ(read(tracked / "a.log"), "a log\n");
  EXPECT_FALSE(present(tracked / "a.md"));
  EXPECT_EQ(stagings_in(recorder, *worktree), 1u);
  EXPECT_EQ(lines(git_ok(*worktree, {"show", "--name-only", "--format=", "HEAD"})),
            (std::vector<std::string>{"info.json", "live_context.md"}));
}

TEST_F(Migration, InfoRecordAlreadyInTheWorktreeIsKeptAndCommitted) {
  const auto worktree = ensure_worktree("a");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  put(*worktree / "info.json", "{}");
  put(tracked_dir() / "a.md", "a context\n");

  GitRecorder recorder;
  StderrCapture stderr_capture;
  const auto migrated = migrate_legacy_layout(false);
  EXPECT_EQ(stderr_capture.take(), "migrated 1 agents to forked layout\n");
  ASSERT_TRUE(migrated) << migrated.error().debug();
  EXPECT_EQ(*migrated, 1u);
  EXPECT_EQ(stagings_in(recorder, *worktree), 1u);
  EXPECT_EQ(git_ok(*worktree, {"show", "HEAD:info.json"}), "{}");
  EXPECT_EQ(git_ok(*worktree, {"status", "--porcelain"}), "");
}

enum class Entry { File, Directory };

// The OS's words for removing an entry of an immutable directory, which the
// warnings carry (POSIX: EPERM; Windows: a sharing violation), as the call
// the migration removes it with reports them: a directory goes through
// platform::remove_tree, a file through std::filesystem::remove.
std::string refusal_to_remove(const fs::path& scratch, Entry entry) {
  const fs::path dir = scratch / "refusal-probe";
  fs::create_directories(dir / "directory");
  put(dir / "file", "x");
  std::error_code error;
  {
    ImmutableDirectory frozen(dir);
    if (entry == Entry::File) {
      fs::remove(dir / "file", error);
    } else if (const auto removed = platform::remove_tree(dir / "directory"); !removed) {
      error = removed.error();
    }
  }
  return error.message();
}

TEST_F(Migration, UndeletableSourcesAreCopiedAndReported) {
  // Entries of an immutable tracked directory can be neither renamed nor
  // removed: the stray .git stays, and a flat file is copied and kept.
  ASSERT_TRUE(ensure_worktree("other"));  // makes agents/ while it still can
  const fs::path tracked = tracked_dir();
  put(tracked / "a.log", "a log\n");
  put(tracked / ".git" / "HEAD", "ref: refs/heads/master\n");
  ImmutableDirectory frozen(tracked);
  if (!frozen.locked()) GTEST_SKIP() << "cannot make a directory immutable here";

  GitRecorder recorder;
  StderrCapture stderr_capture;
  const auto migrated = migrate_legacy_layout(false);
  const std::string err = stderr_capture.take();
  ASSERT_TRUE(migrated) << migrated.error().debug();
  EXPECT_EQ(*migrated, 1u);
  EXPECT_EQ(err, fmt::format("WARNING: failed to remove ghost tracked/.git/ at {0}: {1} (continuing)\n"
                             "WARNING: copied {2} to {3} but could not remove legacy: {4}\n"
                             "migrated 1 agents to forked layout\n",
                             git_path_text(tracked / ".git"), refusal_to_remove(scratch(), Entry::Directory),
                             platform::path_text(tracked / "a.log"),
                             platform::path_text(agent_worktree_dir("a") / "daemon.log"),
                             refusal_to_remove(scratch(), Entry::File)));
  EXPECT_TRUE(fs::is_directory(tracked / ".git"));
  EXPECT_EQ(read(tracked / "a.log"), "a log\n");
  expect_imported({"a", {{"daemon.log", "a log\n"}}}, recorder, stamp());
}

// A legacy file that could be copied but not deleted (on Windows an old
// process holding it open is enough) is found again at every opening; it
// must never overwrite the agent's newer file.
TEST_F(Migration, LegacyFileNeverOverwritesANewerWorktreeFile) {
  const fs::path tracked = tracked_dir();
  put(tracked / "a.md", "old context\n");
  ASSERT_TRUE(init_tracked_store());
  const fs::path worktree = agent_worktree_dir("a");
  ASSERT_EQ(read(worktree / "live_context.md"), "old context\n");
  // The agent moves on; the undeletable legacy file turns up again.
  put(worktree / "live_context.md", "new context\n");
  ASSERT_TRUE(commit_agent_payload("a", {"live_context.md"}, "newer"));
  put(tracked / "a.md", "old context\n");

  StderrCapture stderr_capture;
  const auto migrated = migrate_legacy_layout(true);
  const std::string err = stderr_capture.take();
  ASSERT_TRUE(migrated) << migrated.error().debug();
  EXPECT_EQ(*migrated, 0u);
  EXPECT_EQ(read(worktree / "live_context.md"), "new context\n");
  EXPECT_EQ(read(tracked / "a.md"), "old context\n");  // left where it is
  EXPECT_EQ(err, fmt::format("WARNING: legacy file {} differs from {}; kept both, the worktree file is not replaced\n",
                             platform::path_text(tracked / "a.md"), platform::path_text(worktree / "live_context.md")));
  EXPECT_EQ(git_ok(worktree, {"status", "--porcelain"}), "");

  // The same bytes again: nothing to import, the legacy copy goes quietly.
  put(tracked / "a.md", "new context\n");
  StderrCapture quiet;
  ASSERT_TRUE(migrate_legacy_layout(true));
  EXPECT_EQ(quiet.take(), "");
  EXPECT_FALSE(present(tracked / "a.md"));
}

// A failed import commit leaves the files moved; the next opening of the
// store commits them, before any payload is staged and synced (a sync would
// otherwise move them into the stash).
TEST_F(Migration, FailedImportCommitIsRetriedBeforeTheNextPayload) {
  ASSERT_TRUE(init_tracked_store());
  put(tracked_dir() / "a.log", "a log\n");
  {
    GitRecorder failing({GitRule("* commit *").write_stderr("no commit today").exit(1)});
    StderrCapture stderr_capture;
    ASSERT_TRUE(migrate_legacy_layout(false));
    EXPECT_TRUE(stderr_capture.take().contains("migration commit failed for a"));
  }
  const fs::path worktree = agent_worktree_dir("a");
  ASSERT_EQ(git_ok(worktree, {"rev-list", "--count", "HEAD"}), "1");

  put(worktree / "payload.md", "payload\n");
  StderrCapture stderr_capture;
  const auto committed = commit_agent_payload("a", {"payload.md"}, "payload");
  (void)stderr_capture.take();
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(git_ok(worktree, {"log", "--format=%s"}),
            "payload\nmigrate: a \u2014 import legacy flat layout (orphan recovery)\ninit: tracked seed");
  EXPECT_EQ(git_ok(worktree, {"show", "HEAD~1:daemon.log"}), "a log");
  EXPECT_EQ(git_ok(worktree, {"status", "--porcelain"}), "");

  // Done once: the next opening has nothing left to retry.
  GitRecorder recorder;
  ASSERT_TRUE(init_tracked_store());
  EXPECT_EQ(recorder.count(" commit "), 0u);
}

// An import commit that runs out of time (a large file, a slow disk) keeps the
// agent pending: the marker goes only once the commit is on the branch, and
// every opening until then warns, naming the agent and the files.  Staged
// or not tells nothing: the git the limit stopped staged nothing here.
TEST_F(Migration, ImportCommitThatTimesOutStaysPendingAndWarnsAtEveryOpening) {
  ASSERT_TRUE(init_tracked_store());
  put(tracked_dir() / "big.log", "big log\n");
  const fs::path worktree = agent_worktree_dir("big");
  const std::string first =
      "WARNING: migration commit failed for big: git failed: git timed out (files moved on disk but not committed)\n";
  const std::string later = fmt::format(
      "WARNING: cannot commit the imported legacy files of big (daemon.log, info.json): git failed: git timed out; "
      "they stay in {} uncommitted, and the next opening of the store tries again\n",
      platform::path_text(worktree));
  {
    // Staging daemon.log (and info.json, in the same run) outlasts the 2 s limit.
    GitRecorder slow({GitRule("-c core.longpaths=true -C " + platform::path_text(worktree) + " *add *").sleep(3s)});
    for (const std::string* expected : {&first, &later, &later}) {
      SCOPED_TRACE(*expected);
      StderrCapture stderr_capture;
      const auto migrated = migrate_legacy_layout(true);
      ASSERT_TRUE(migrated) << migrated.error().debug();
      EXPECT_EQ(*migrated, 0u);
      EXPECT_EQ(stderr_capture.take(), *expected);
      EXPECT_EQ(git_ok(worktree, {"rev-list", "--count", "HEAD"}), "1");
      EXPECT_EQ(read(worktree / "daemon.log"), "big log\n");
      const auto waiting = pending_legacy_imports();
      ASSERT_EQ(waiting.size(), 1u);
      EXPECT_EQ(waiting[0].agent, "big");
      EXPECT_EQ(waiting[0].files, std::vector<std::string>{"daemon.log"});
    }
  }
  // git is quick again: the next opening commits the files and the marker goes.
  StderrCapture stderr_capture;
  const auto migrated = migrate_legacy_layout(true);
  ASSERT_TRUE(migrated) << migrated.error().debug();
  EXPECT_EQ(*migrated, 1u);
  EXPECT_EQ(stderr_capture.take(), "migrated 1 agents to forked layout\n");
  EXPECT_EQ(git_ok(worktree, {"show", "HEAD:daemon.log"}), "big log");
  EXPECT_EQ(git_ok(worktree, {"log", "-1", "--format=%s"}),
            "migrate: big \u2014 import legacy flat layout (orphan recovery)");
  EXPECT_TRUE(pending_legacy_imports().empty());
}

// A pending import whose files a commit took meanwhile is done: its marker
// goes quietly, as the branch holds the files.
TEST_F(Migration, PendingImportWhoseFilesAreOnTheBranchEndsQuietly) {
  ASSERT_TRUE(init_tracked_store());
  put(tracked_dir() / "a.log", "a log\n");
  const fs::path worktree = agent_worktree_dir("a");
  {
    GitRecorder failing(
        {GitRule("-c core.longpaths=true -C " + platform::path_text(worktree) + " * commit *").exit(1)});
    StderrCapture stderr_capture;
    ASSERT_TRUE(migrate_legacy_layout(false));
  }
  ASSERT_EQ(pending_legacy_imports().size(), 1u);
  // The failed import took back what it staged: the user commits the files.
  (void)git_ok(worktree, {"add", "-A"});
  (void)git_ok(worktree, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "by hand"});

  GitRecorder recorder;
  StderrCapture stderr_capture;
  const auto migrated = migrate_legacy_layout(true);
  ASSERT_TRUE(migrated) << migrated.error().debug();
  EXPECT_EQ(*migrated, 0u);
  EXPECT_EQ(stderr_capture.take(), "");
  EXPECT_TRUE(pending_legacy_imports().empty());
  EXPECT_EQ(git_ok(worktree, {"log", "-1", "--format=%s"}), "by hand");
}

// An info.json in the worktree that is a link (a sync can bring one) is not
// the agent's record: the seeding refuses it, and the import commits the
// agent's files without it.
TEST_F(Migration, LinkedInfoRecordInTheWorktreeIsNeitherFollowedNorCommitted) {
  const auto worktree = ensure_worktree("a");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  const fs::path outside = scratch() / "outside.json";
  std::error_code link_error;
  fs::create_symlink(outside, *worktree / "info.json", link_error);
  if (link_error) GTEST_SKIP() << "this system makes no symbolic links: " << link_error.message();
  put(tracked_dir() / "a.log", "a log\n");

  GitRecorder recorder;
  StderrCapture stderr_capture;
  const auto migrated = migrate_legacy_layout(true);
  const std::string err = stderr_capture.take();
  ASSERT_TRUE(migrated) << migrated.error().debug();
  EXPECT_EQ(*migrated, 1u);
  EXPECT_TRUE(err.starts_with(fmt::format("WARNING: cannot write agent info record {}: it is a symbolic link",
                                          platform::path_text(*worktree / "info.json"))))
      << err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
  EXPECT_EQ(stagings_in(recorder, *worktree), 1u);
  EXPECT_EQ(lines(git_ok(*worktree, {"show", "--name-only", "--format=", "HEAD"})),
            std::vector<std::string>{"daemon.log"});
}

#if !defined(_WIN32)
// An import in one process holds nobody else up: another process's opening
// of the store imports nothing while it runs (the import lock is taken, and
// never waited for), and a commit for another agent imports nothing either
// (an opening under an agent's lock imports that agent alone).  Every legacy
// agent is then imported by the one import, once.
TEST_F(Migration, OpeningsInAnotherProcessDoNotJoinARunningImport) {
  const auto quill = ensure_worktree("quill");
  ASSERT_TRUE(quill) << quill.error().debug();
  constexpr std::size_t kAgents = 6;
  for (std::size_t i = 0; i < kAgents; ++i) put(tracked_dir() / fmt::format("legacy{}.log", i), "log\n");
  // Each import commit takes a while, so that the import outlasts the other's work.
  GitRecorder slow({GitRule("*/agents/legacy* commit *").sleep(300ms).run_git()});
  const fs::path importing = scratch() / "importing";
  const fs::path heard = scratch() / "heard";
  const fs::path took = scratch() / "took-ms";
  const int failed = qel::testing::in_children(2, [&](int process) {
    if (process == 0) {
      (void)set_migration_observer([&](const MigrationProgress& progress) {
        if (progress.done == 1) std::ofstream(importing) << "started\n";
      });
      const auto migrated = migrate_legacy_layout(false);
      if (!migrated || *migrated != kAgents) {
        std::fprintf(stderr, "import: %s\n",
                     migrated ? std::to_string(*migrated).c_str() : migrated.error().debug().c_str());
        return false;
      }
      return true;
    }
    if (!wait_for_path(importing, 60s)) {
      std::fprintf(stderr, "the import never began\n");
      return false;
    }
    (void)set_migration_observer([&](const MigrationProgress& progress) {
      std::ofstream(heard, std::ios::app) << progress.done << "/" << progress.total << "\n";
    });
    const auto start = std::chrono::steady_clock::now();
    const auto opened = init_tracked_store();
    put(*quill / "late.md", "late\n");
    const auto committed = commit_agent_payload("quill", {"late.md"}, "during the import");
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::ofstream(took) << ms;
    return opened && committed;
  });
  EXPECT_EQ(failed, 0);
  EXPECT_FALSE(fs::exists(heard)) << read(heard);
  EXPECT_EQ(git_ok(*quill, {"log", "-1", "--format=%s"}), "during the import");
  for (std::size_t i = 0; i < kAgents; ++i) {
    const std::string id = fmt::format("legacy{}", i);
    SCOPED_TRACE(id);
    EXPECT_EQ(git_ok(agent_worktree_dir(id), {"log", "--format=%s", "main..HEAD"}),
              fmt::format("migrate: {} \u2014 import legacy flat layout", id));
  }
  std::printf("opening and commit during the import: %s ms\n", fs::exists(took) ? read(took).c_str() : "?");
}
#endif

// Each agent's worktree is ensured once per import: with sync enabled its
// origin is looked for at most once (the import's commit goes to the
// worktree it has just ensured, under the lock it still holds).  The
// worktrees share the store's config, so once one agent has added origin
// the others read it from the config file and ask git nothing; agents
// imported side by side may each ask before the first has added it.
TEST_F(Migration, ImportLooksForEachAgentsOriginOnce) {
  ASSERT_NO_FATAL_FAILURE(qel::testing::enable_sync_to(scratch() / "remote.git"));
  ASSERT_TRUE(init_tracked_store());
  constexpr std::array<std::string_view, 3> kIds{"a", "b", "c"};
  for (std::string_view id : kIds) put(tracked_dir() / (std::string(id) + ".md"), "context\n");
  GitRecorder recorder;
  StderrCapture stderr_capture;
  const auto migrated = migrate_legacy_layout(false);
  ASSERT_TRUE(migrated) << migrated.error().debug();
  EXPECT_EQ(*migrated, kIds.size());
  std::ptrdiff_t listings = 0;
  for (std::string_view id : kIds) {
    SCOPED_TRACE(id);
    const std::string listing =
        fmt::format("-c core.longpaths=true -C {} remote", platform::path_text(agent_worktree_dir(id)));
    const auto asked = std::ranges::count(recorder.calls(), listing);
    EXPECT_LE(asked, 1);
    listings += asked;
    EXPECT_EQ(git_ok(agent_worktree_dir(id), {"remote"}), "origin");
  }
  EXPECT_GE(listings, 1) << "no agent asked git for its remotes before origin was added";
}

#if !defined(_WIN32)
// No lock is held across an import.  While one process imports many agents,
// another commits again and again for an agent of its own: each commit waits
// at most for the share of one agent (the store lock, around a worktree
// add), never for the import, and all of them end while the import still
// runs.  Speed: each import commit is slowed by 400 ms, so that the import
// lasts 8 s at the very least; a commit takes about 0.1 s on an idle machine
// and may take up to the store lock's 30 s wait.
TEST_F(Migration, CommitsForAnotherAgentEndWhileAnImportRuns) {
  const auto quill = ensure_worktree("quill");
  ASSERT_TRUE(quill) << quill.error().debug();
  constexpr std::size_t kAgents = 20;
  constexpr std::size_t kCommits = 3;
  for (std::size_t i = 0; i < kAgents; ++i) put(tracked_dir() / fmt::format("legacy{:02}.log", i), "log\n");
  GitRecorder slow({GitRule("*/agents/legacy* commit *").sleep(400ms).run_git()});
  const fs::path importing = scratch() / "importing";
  const fs::path import_end = scratch() / "import-end";
  const fs::path commits = scratch() / "commits";
  // The monotonic clock is the machine's: both processes read the same one.
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const int failed = qel::testing::in_children(2, [&](int process) {
    if (process == 0) {
      (void)set_migration_observer([&](const MigrationProgress& progress) {
        if (progress.done == 1) std::ofstream(importing) << "started\n";
      });
      const auto migrated = migrate_legacy_layout(false);
      std::ofstream(import_end) << now_ms();
      return migrated && *migrated == kAgents;
    }
    if (!wait_for_path(importing, 60s)) {
      std::fprintf(stderr, "the import never began\n");
      return false;
    }
    for (std::size_t k = 0; k < kCommits; ++k) {
      const std::string name = fmt::format("late{}.md", k);
      put(*quill / name, "late\n");
      const auto start = now_ms();
      const auto committed = commit_agent_payload("quill", {name}, name);
      const auto end = now_ms();
      std::ofstream(commits, std::ios::app) << end - start << ' ' << end << '\n';
      if (!committed) {
        std::fprintf(stderr, "commit: %s\n", committed.error().debug().c_str());
        return false;
      }
    }
    return true;
  });
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(fs::exists(import_end));
  const long long import_ended = std::stoll(read(import_end));
  std::size_t seen = 0;
  for (const std::string& line : lines(read(commits))) {
    if (line.empty()) continue;
    SCOPED_TRACE(line);
    ++seen;
    const auto gap = line.find(' ');
    const long long took = std::stoll(line.substr(0, gap));
    const long long ended = std::stoll(line.substr(gap + 1));
    EXPECT_LT(took, std::chrono::milliseconds(limits::kStoreLockWait).count());
    EXPECT_LT(ended, import_ended) << "the commit waited for the import to end";
    std::printf("commit during the import: %lld ms\n", took);
  }
  EXPECT_EQ(seen, kCommits);
  EXPECT_EQ(git_ok(*quill, {"log", "-1", "--format=%s"}), fmt::format("late{}.md", kCommits - 1));
}
#endif

// The observer hears of every agent the import handles, in order.
TEST_F(Migration, ObserverHearsOfEveryAgent) {
  ASSERT_TRUE(init_tracked_store());
  for (std::string_view id : {"b", "a", "c"}) put(tracked_dir() / (std::string(id) + ".log"), "log\n");
  std::vector<std::string> heard;
  const auto previous = set_migration_observer([&heard](const MigrationProgress& progress) {
    heard.push_back(fmt::format("{}/{} {}", progress.done, progress.total, progress.agent));
  });
  StderrCapture stderr_capture;
  const auto migrated = migrate_legacy_layout(false);
  (void)set_migration_observer(previous);
  ASSERT_TRUE(migrated) << migrated.error().debug();
  EXPECT_EQ(heard, (std::vector<std::string>{"0/3 ", "1/3 a", "2/3 b", "3/3 c"}));

  // Nothing to import: the observer is not called.
  heard.clear();
  (void)set_migration_observer([&heard](const MigrationProgress&) { heard.emplace_back("called"); });
  ASSERT_TRUE(migrate_legacy_layout(true));
  (void)set_migration_observer(nullptr);
  EXPECT_TRUE(heard.empty());
}

// What is the same for every agent of an import is asked for once: the
// stamp (four git probes), and whether the store holds stale worktree
// records (a prune walks them all).  Every agent still gets its own commit,
// stamped in full; a commit after the import asks for its stamp afresh.
TEST_F(Migration, OneImportAsksForTheStampOnceAndPrunesNoMoreThanOnce) {
  ASSERT_TRUE(ensure_worktree("quill"));
  constexpr std::array<std::string_view, 4> kIds{"a", "b", "c", "d"};
  for (std::string_view id : kIds) put(tracked_dir() / (std::string(id) + ".log"), "log\n");
  GitRecorder recorder;
  StderrCapture stderr_capture;
  const auto migrated = migrate_legacy_layout(false);
  ASSERT_TRUE(migrated) << migrated.error().debug();
  EXPECT_EQ(*migrated, kIds.size());
  EXPECT_EQ(recorder.count("rev-parse --show-toplevel"), 1u);
  EXPECT_EQ(recorder.count("log -1 --pretty=%s"), 1u);
  EXPECT_LE(recorder.count("worktree prune"), 1u);
  EXPECT_EQ(recorder.count(" commit --allow-empty-message "), kIds.size());
  for (std::string_view id : kIds) {
    SCOPED_TRACE(id);
    EXPECT_EQ(git_ok(agent_worktree_dir(id), {"log", "-1", "--format=%B"}),
              fmt::format("migrate: {} \u2014 import legacy flat layout\n\n{}", id, stamp()));
  }

  put(agent_worktree_dir("quill") / "notes.md", "notes\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"notes.md"}, "notes"));
  EXPECT_EQ(recorder.count("rev-parse --show-toplevel"), 2u);
}

// Wall time of one migration of 10 and of 100 flat agents; run by hand with
// --gtest_also_run_disabled_tests.
TEST_F(Migration, DISABLED_Timing) {
  for (int agents : {10, 100}) {
    EnvGuard own_home(scratch() / fmt::format("home-{}", agents));
    ASSERT_TRUE(init_tracked_store());
    const fs::path tracked = tracked_dir();
    for (int i = 0; i < agents; ++i) {
      put(tracked / fmt::format("agent{:03}.log", i), "log\n");
      put(tracked / fmt::format("agent{:03}.md", i), "context\n");
    }
    StderrCapture stderr_capture;
    const auto start = std::chrono::steady_clock::now();
    const auto migrated = migrate_legacy_layout(false);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    (void)stderr_capture.take();
    ASSERT_TRUE(migrated) << migrated.error().debug();
    EXPECT_EQ(*migrated, static_cast<std::size_t>(agents));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    std::printf("migrate_legacy_layout: %d agents in %lld ms (%lld ms each)\n", agents, static_cast<long long>(ms),
                static_cast<long long>(ms / agents));
  }
}

}  // namespace
}  // namespace qel
