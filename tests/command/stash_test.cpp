// qel stash list / restore: the entries the sync put aside, told apart by
// agent in the stash list every worktree shares.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "common/owlery/layout.hpp"
#include "common/platform/command_line.hpp"
#include "common/platform/files.hpp"
#include "common/platform/shown_text.hpp"
#include "common/sync/sync_run.hpp"
#include "common/tracked/sync_now.hpp"
#include "command_home.hpp"
#include "qel/home.hpp"

namespace qel {

using detail::sync_branch_report;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::describe;
using testing::git_ok;
using testing::git_output;
using testing::run_qel;

class Stash : public qel::testing::CommandHome {
 protected:
  void SetUp() override {
    CommandHome::SetUp();
    if (IsSkipped()) return;
    write_settings(enabled());
    ASSERT_NO_FATAL_FAILURE(commit_payload("quill", "notes.md", "notes\n", "quill notes"));
    ASSERT_NO_FATAL_FAILURE(commit_payload("wren", "w.md", "w\n", "wren notes"));
    // Three syncs put stray files aside, oldest first: quill's draft and
    // changed notes, then wren's scratch file, then quill's todo.
    ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "draft.md", "draft\n"));
    ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "notes.md", "notes, edited\n"));
    ASSERT_NO_FATAL_FAILURE(sync("quill"));
    ASSERT_NO_FATAL_FAILURE(write_in_worktree("wren", "scratch.md", "scratch\n"));
    ASSERT_NO_FATAL_FAILURE(sync("wren"));
    ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "todo.md", "todo\n"));
    ASSERT_NO_FATAL_FAILURE(sync("quill"));
  }
  // The sync a commit runs, which stashes first and keeps the entry (a sync
  // on request leaves the files where they are).
  static void sync(std::string_view id) {
    const SyncReport report = sync_branch_report(agent_branch(id), agent_worktree_dir(id));
    ASSERT_EQ(report.ran, SyncRan::Ran);
    ASSERT_FALSE(report.stash_commit.empty());
  }
  Json entries(std::vector<std::string> args = {"stash", "list", "--json"}) {
    const auto run = run_qel(args);
    EXPECT_EQ(run.exit_code, 0) << describe(args, run);
    return testing::json_of(run)["entries"];
  }
  static std::vector<std::string> commits(const Json& listed) {
    std::vector<std::string> ids;
    for (const auto& entry : listed) ids.push_back(entry["commit"]);
    return ids;
  }
  fs::path worktree(std::string_view id) const { return agent_worktree_dir(id); }
  static std::string read(const fs::path& path) { return platform::read_file(path).value_or("<missing>"); }
};

Json file(std::string_view path, bool untracked) { return {{"path", path}, {"untracked", untracked}}; }

TEST_F(Stash, ListTellsEntriesApartByAgentWithTheirFiles) {
  const Json all = entries();
  ASSERT_EQ(all.size(), 3u);
  struct Expected {
    std::string_view agent;
    std::size_t index;
    Json files;
  };
  const Expected expected[] = {
      {"quill", 0, Json::array({file("todo.md", true)})},
      {"wren", 0, Json::array({file("scratch.md", true)})},
      {"quill", 1, Json::array({file("notes.md", false), file("draft.md", true)})},
  };
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(all[k]["agent"], expected[k].agent);
    EXPECT_EQ(all[k]["index"], expected[k].index);
    EXPECT_EQ(all[k]["stash"], "stash@{" + std::to_string(k) + "}");
    EXPECT_EQ(all[k]["commit"], git_ok(seed_dir(), {"rev-parse", "refs/stash@{" + std::to_string(k) + "}"}));
    EXPECT_EQ(all[k]["files"], expected[k].files);
    EXPECT_TRUE(all[k]["message"].get<std::string>().starts_with("WIP on a-" + std::string(expected[k].agent) + ": "));
  }

  EXPECT_EQ(commits(entries({"stash", "list", "wren", "--json"})), std::vector<std::string>{all[1]["commit"]});
  const auto human = run_qel({"stash", "list", "quill"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(human.out.starts_with("quill 0  " + all[0]["commit"].get<std::string>().substr(0, 7))) << human.out;
  EXPECT_TRUE(human.out.contains("\n    notes.md\n    draft.md  (untracked)\n")) << human.out;
  EXPECT_FALSE(human.out.contains("wren")) << human.out;
}

TEST_F(Stash, RestorePutsOneEntryBackAndDropsOnlyIt) {
  const Json before = entries();
  const auto run = run_qel({"stash", "restore", "quill", "1"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.contains("restored stash entry 1 of quill")) << run.out;
  EXPECT_EQ(read(worktree("quill") / "draft.md"), "draft\n");
  EXPECT_EQ(read(worktree("quill") / "notes.md"), "notes, edited\n");
  EXPECT_FALSE(fs::exists(worktree("quill") / "todo.md"));  // another entry's file
  EXPECT_EQ(git_ok(worktree("quill"), {"status", "--porcelain"}), "M notes.md\n?? draft.md");
  EXPECT_EQ(commits(entries()), (std::vector<std::string>{before[0]["commit"], before[1]["commit"]}));
}

TEST_F(Stash, RestoreRefusesToOverwriteAndChangesNothing) {
  struct Case {
    std::string_view name;
    std::string_view file;        // written, committed or not, before the restore
    bool committed;
    std::string_view says;
    std::string_view next;        // after "; nothing changed; "; <by hand> stands for the apply and the drop
  };
  const Case cases[] = {
      {"an untracked file of the entry exists", "draft.md", false, "draft.md has changes not committed",
       "move draft.md away, then run this again: qel stash restore quill 1"},
      {"a tracked file of the entry is changed", "notes.md", false, "notes.md has changes not committed",
       "commit notes.md, then merge the entry in by hand: <by hand>"},
      {"a tracked file changed in a commit since", "notes.md", true,
       "notes.md was changed by a commit since the entry was put aside", "merge the entry in by hand: <by hand>"},
      {"an untracked file of the entry is committed now", "draft.md", true, "draft.md is committed now",
       "move draft.md away (its committed version stays in HEAD), then apply the entry by hand: <by hand>"},
  };
  const Json before = entries();
  // git's own `stash drop` would take the newest entry of the shared list:
  // the drop named is qel's, of this very entry.
  const std::string by_hand = "git -C " + git_path_text(worktree("quill")) + " stash apply " +
                              before[2]["commit"].get<std::string>() + ", then: qel stash drop quill 1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = worktree("quill") / c.file;
    ASSERT_TRUE(platform::write_file(target, "mine\n"));
    if (c.committed) {
      (void)git_ok(worktree("quill"), {"add", std::string(c.file)});
      (void)git_ok(worktree("quill"), {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "mine"});
    }
    const std::string status = git_ok(worktree("quill"), {"status", "--porcelain"});

    const auto run = run_qel({"stash", "restore", "quill", "1"});
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_TRUE(run.err.starts_with("qel: cannot restore stash entry 1 of quill: ")) << run.err;
    EXPECT_TRUE(run.err.contains(c.says)) << run.err;
    std::string next(c.next);
    if (const std::size_t at = next.find("<by hand>"); at != std::string::npos) next.replace(at, 9, by_hand);
    EXPECT_TRUE(run.err.ends_with(std::string(c.says) + "; nothing changed; " + next + "\n")) << run.err;
    EXPECT_EQ(testing::line_count(run.err), 1u);
    EXPECT_EQ(read(target), "mine\n");
    EXPECT_EQ(git_ok(worktree("quill"), {"status", "--porcelain"}), status);
    EXPECT_EQ(commits(entries()), commits(before));

    if (c.committed) {
      (void)git_ok(worktree("quill"), {"reset", "-q", "--hard", "HEAD~1"});
    } else {
      (void)git_ok(worktree("quill"), {"checkout", "-q", "--", "."});
    }
    fs::remove(worktree("quill") / "draft.md");
  }
}

// Entry 1 of quill holds notes.md (tracked) and draft.md (untracked).  Each
// case leaves several paths dirty, the one in the entry's way sorted after
// another in git's output, and some of them staged: a staged change is
// "M  path" in git's short form, whose blank column must not shift the name.
TEST_F(Stash, RestoreRefusesOnAnyStagedModifiedUntrackedOrIgnoredPathInTheWay) {
  const fs::path tree = worktree("quill");
  (void)testing::commit_file(tree, "aardvark.md", "a\n", "a file sorted before the entry's");
  const auto git = [&](std::vector<std::string> args) { (void)git_ok(tree, args); };
  struct Case {
    std::string_view name;
    std::function<void()> dirty;
    std::string_view says;
  };
  const auto write = [&](std::string_view name, std::string_view text) {
    fs::create_directories((tree / name).parent_path());
    ASSERT_TRUE(platform::write_file(tree / name, text));
  };
  const Case cases[] = {
      {"staged change of the entry's tracked file",
       [&] {
         write("aardvark.md", "changed\n");
         write("notes.md", "mine\n");
         git({"add", "notes.md"});
         write("0-stray.md", "stray\n");
       },
       "notes.md has changes not committed"},
      {"staged change after another staged one",
       [&] {
         write("aardvark.md", "changed\n");
         write("notes.md", "mine\n");
         git({"add", "aardvark.md", "notes.md"});
       },
       "notes.md has changes not committed"},
      {"staged and then changed again",
       [&] {
         write("notes.md", "mine\n");
         git({"add", "notes.md"});
         write("notes.md", "mine, twice\n");
         write("aardvark.md", "changed\n");
       },
       "notes.md has changes not committed"},
      {"changed, not staged, after a staged file",
       [&] {
         write("aardvark.md", "changed\n");
         git({"add", "aardvark.md"});
         write("notes.md", "mine\n");
       },
       "notes.md has changes not committed"},
      {"deleted and staged",
       [&] {
         write("aardvark.md", "changed\n");
         git({"rm", "-q", "notes.md"});
       },
       "notes.md has changes not committed"},
      {"the entry's untracked file staged as new",
       [&] {
         write("aardvark.md", "changed\n");
         write("draft.md", "mine\n");
         git({"add", "draft.md"});
       },
       "draft.md has changes not committed"},
      {"the entry's untracked file present and ignored",
       [&] {
         write(".gitignore", "draft.md\n");
         write("draft.md", "mine\n");
       },
       "draft.md has changes not committed"},
      {"a directory where the entry has a file",
       [&] {
         write("aardvark.md", "changed\n");
         write("draft.md/inside.md", "mine\n");
       },
       "draft.md/inside.md has changes not committed"},
  };
  const Json before = entries();
  const auto everything = [&] {
    return git_ok(tree, {"status", "--porcelain", "--untracked-files=all", "--ignored"}) + "\n" +
           git_ok(tree, {"ls-files", "--stage"});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.dirty());
    const std::string state = everything();
    const std::string notes = read(tree / "notes.md");

    const auto run = run_qel({"stash", "restore", "quill", "1"});
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_TRUE(run.err.starts_with("qel: cannot restore stash entry 1 of quill: ")) << run.err;
    EXPECT_TRUE(run.err.contains(c.says)) << run.err;
    EXPECT_EQ(testing::line_count(run.err), 1u) << run.err;
    EXPECT_EQ(everything(), state);
    EXPECT_EQ(git_ok(tree, {"ls-files", "--unmerged"}), "");
    EXPECT_EQ(read(tree / "notes.md"), notes);
    EXPECT_EQ(commits(entries()), commits(before));

    git({"reset", "-q", "--hard", "HEAD"});
    git({"clean", "-q", "-f", "-d", "-x"});
  }
}

// A restore puts back all of the entry or none of it.  The entry made here
// holds notes.md (tracked, which git writes first), draft.md and a file in
// folders the worktree lacks.  An empty folder named draft.md, which git
// status does not show, would stop git part-way: it is found before
// anything is written.  A git that fails once it has written the entry has
// what it wrote taken back, folders too.  Either way the worktree is as
// before, the entry stays, and once the cause is gone the restore goes
// through.
TEST_F(Stash, RestoreThatCannotFinishLeavesTheWorktreeAsItWas) {
  const fs::path tree = worktree("quill");
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "notes.md", "notes, mine\n"));
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "draft.md", "my draft\n"));
  fs::create_directories(tree / "plans" / "next");
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "plans/next/plan.md", "plan\n"));
  ASSERT_NO_FATAL_FAILURE(sync("quill"));
  const std::string commit = entries()[0]["commit"];
  const std::string by_hand = "(by hand: git -C " + git_path_text(tree) + " stash apply " + commit +
                              ", then: qel stash drop quill <n>)";
  struct Case {
    std::string_view name;
    bool git_fails;  // else an empty folder stands where draft.md goes
    std::string says;  // after "cannot restore stash entry <n> of quill: "
  };
  const Case cases[] = {
      {"an empty folder where the entry has a file", false,
       "draft.md is a folder in the worktree, where the entry has a file; nothing changed; move that away, then run "
       "this again: qel stash restore quill <n>"},
      {"git fails after writing the entry", true,
       "git stash apply failed: error: could not restore untracked files from stash; it was undone: notes.md, "
       "draft.md, plans/next/plan.md as they were and the entry still in the stash; remove the cause, then run this "
       "restore again " +
           by_hand},
  };
  const auto everything = [&] {
    return git_ok(tree, {"status", "--porcelain", "--untracked-files=all", "--ignored"}) + "\n" +
           git_ok(tree, {"ls-files", "--stage"});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = commits(entries());
    const std::vector<std::string> quills = commits(entries({"stash", "list", "quill", "--json"}));
    const std::string index = std::to_string(std::ranges::find(quills, commit) - quills.begin());
    if (!c.git_fails) fs::create_directory(tree / "draft.md");
    const std::string state = everything();
    std::optional<qel::testing::GitRecorder> failing;
    if (c.git_fails) {
      failing.emplace(std::vector<qel::testing::GitRule>{
          qel::testing::GitRule("* stash apply *")
              .run_git()
              .write_stderr("error: could not restore untracked files from stash\n")
              .exit(1)});
    }

    const auto run = run_qel({"stash", "restore", "quill", index});
    EXPECT_EQ(run.exit_code, 1) << run.out;
    std::string says = c.says;
    if (const std::size_t at = says.find("<n>"); at != std::string::npos) says.replace(at, 3, index);
    EXPECT_EQ(run.err, "qel: cannot restore stash entry " + index + " of quill: " + says + "\n");
    EXPECT_EQ(everything(), state);
    EXPECT_EQ(read(tree / "notes.md"), "notes\n");
    EXPECT_EQ(fs::is_directory(tree / "draft.md"), !c.git_fails);
    EXPECT_FALSE(fs::exists(tree / "plans"));
    EXPECT_EQ(commits(entries()), before);

    failing.reset();
    fs::remove(tree / "draft.md");
    const auto again = run_qel({"stash", "restore", "quill", index});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(read(tree / "notes.md"), "notes, mine\n");
    EXPECT_EQ(read(tree / "draft.md"), "my draft\n");
    EXPECT_EQ(read(tree / "plans/next/plan.md"), "plan\n");
    std::vector<std::string> kept = before;
    std::erase(kept, commit);
    EXPECT_EQ(commits(entries()), kept);

    // The entry back in the stash for the next case, the worktree clean.
    (void)git_ok(tree, {"-c", "user.name=t", "-c", "user.email=t@t", "stash", "store", "-q", "-m",
                        "WIP on a-quill: restored", commit});
    (void)git_ok(tree, {"checkout", "-q", "--", "notes.md"});
    fs::remove(tree / "draft.md");
    fs::remove_all(tree / "plans");
  }
}

// Changes to paths the entry does not hold stay as they were, staged ones
// staged.
TEST_F(Stash, RestoreGoesAheadBesideChangesToOtherPaths) {
  const fs::path tree = worktree("quill");
  (void)testing::commit_file(tree, "aardvark.md", "a\n", "a file sorted before the entry's");
  ASSERT_TRUE(platform::write_file(tree / "aardvark.md", "staged\n"));
  (void)git_ok(tree, {"add", "aardvark.md"});
  ASSERT_TRUE(platform::write_file(tree / "zebra.md", "untracked\n"));

  const auto run = run_qel({"stash", "restore", "quill", "1"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read(tree / "notes.md"), "notes, edited\n");
  EXPECT_EQ(read(tree / "draft.md"), "draft\n");
  EXPECT_EQ(git_ok(tree, {"status", "--porcelain"}), "M  aardvark.md\n M notes.md\n?? draft.md\n?? zebra.md");
}

TEST_F(Stash, RestoreOfAnEntryTheAgentDoesNotHaveFails) {
  const auto run = run_qel({"stash", "restore", "wren", "1"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "qel: cannot restore stash entry 1 of wren: the agent has 1 stash entry\n");
  const auto no_worktree = run_qel({"stash", "restore", "lark"});
  EXPECT_EQ(no_worktree.exit_code, 1);
  EXPECT_EQ(no_worktree.err, "qel: cannot restore stash entry 0 of lark: the agent has no worktree\n");
}

// Another agent's sync may push an entry between the restore finding the
// position of its entry and dropping it; the drop must still take the
// restored entry and no other.
TEST_F(Stash, EntryPushedMeanwhileByAnotherSyncSurvivesTheDrop) {
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("wren", "late.md", "late\n"));
  const Json before = entries();
  const std::string marker = (scratch() / "pushed").string();
#ifdef _WIN32
  const std::string real = platform::path_text(qel::testing::real_git());
  const auto push = process::build_command_line({real, "-C", platform::path_text(worktree("wren")), "-c",
                                                 "user.name=t", "-c", "user.email=t@t", "stash", "push", "-q",
                                                 "--include-untracked"});
  ASSERT_TRUE(push);
  using qel::testing::step_value;
  qel::testing::FakeGit meanwhile("when * stash drop *\nfirst " + step_value(marker) + "\nrun " + step_value(*push) +
                                  "\ngit " + step_value(real) + "\nend\ngit " + step_value(real));
#else
  const std::string real = qel::testing::shell_quote(qel::testing::real_git().string());
  qel::testing::FakeGit meanwhile(
      "case \" $* \" in *' stash drop '*) if [ ! -e " + qel::testing::shell_quote(marker) + " ]; then touch " +
      qel::testing::shell_quote(marker) + "; " + real + " -C " + qel::testing::shell_quote(worktree("wren").string()) +
      " -c user.name=t -c user.email=t@t stash push -q --include-untracked; fi;; esac\nexec " + real + " \"$@\"");
#endif

  const auto run = run_qel({"stash", "restore", "quill", "0"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(fs::exists(marker)) << "the drop was never reached";
  EXPECT_EQ(read(worktree("quill") / "todo.md"), "todo\n");

  const Json after = entries();
  std::vector<std::string> kept = commits(after);
  std::ranges::sort(kept);
  std::vector<std::string> expected{before[1]["commit"], before[2]["commit"]};
  const Json late = entries({"stash", "list", "wren", "--json"});
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[0]["files"], Json::array({file("late.md", true)}));
  expected.push_back(late[0]["commit"]);
  std::ranges::sort(expected);
  EXPECT_EQ(kept, expected);
}

// Another agent's sync puts its entry on the shared list right after this
// agent's stash, before the sync reads what it put aside: the line, the
// journal and the listing still name this agent's own entry.
TEST_F(Stash, SyncNamesItsOwnEntryWhenAnotherLandsOnTop) {
#ifdef _WIN32
  GTEST_SKIP() << "the interleaving is a POSIX shell script around git";
#else
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "mine.md", "mine\n"));
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("wren", "theirs.md", "theirs\n"));
  const std::string marker = qel::testing::shell_quote((scratch() / "stashed").string());
  const std::string real = qel::testing::shell_quote(qel::testing::real_git().string());
  std::optional<qel::testing::FakeGit> meanwhile;
  meanwhile.emplace("case \" $* \" in *' stash --include-untracked '*) if [ ! -e " + marker + " ]; then touch " +
                    marker + "; " + real + " \"$@\"; rc=$?; " + real + " -C " +
                    qel::testing::shell_quote(worktree("wren").string()) +
                    " -c user.name=t -c user.email=t@t stash push -q --include-untracked; exit $rc; fi;; esac\nexec " +
                    real + " \"$@\"");
  // A commit's sync stashes first (a sync on request would leave mine.md).
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "committed.md", "committed\n"));
  const auto run = run_qel({"commit", "quill", "committed.md", "-m", "one more"});
  meanwhile.reset();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(fs::exists(scratch() / "stashed")) << "the sync's stash was never reached";

  const Json quills = entries({"stash", "list", "quill", "--json"});
  const Json wrens = entries({"stash", "list", "wren", "--json"});
  ASSERT_FALSE(quills.empty());
  ASSERT_FALSE(wrens.empty());
  EXPECT_EQ(quills[0]["files"], Json::array({file("mine.md", true)}));
  EXPECT_EQ(wrens[0]["files"], Json::array({file("theirs.md", true)}));
  EXPECT_EQ(entries()[0]["commit"], wrens[0]["commit"]);  // wren's is the newest of the list
  EXPECT_TRUE(run.out.contains("sync put aside mine.md (untracked); bring them back with: qel stash restore quill 0"))
      << run.out;
  EXPECT_FALSE(run.out.contains("theirs.md")) << run.out;

  const auto log = run_qel({"sync", "log", "quill", "--json"});
  ASSERT_EQ(log.exit_code, 0) << log.err;
  const Json last = testing::json_of(log)["runs"].back();
  EXPECT_EQ(last["stash_commit"], quills[0]["commit"]);
  EXPECT_EQ(last["stashed"], Json::array({file("mine.md", true)}));
#endif
}

// `qel stash drop` takes the agent's own entry, by its commit, and prints
// the git command that stores it again; an agent removed with its entries
// kept can have them dropped too.  git's own `stash drop` would take the
// newest of the list, which here is another agent's.
TEST_F(Stash, DropTakesTheAgentsOwnEntryAndSaysHowToBringItBack) {
  struct Case {
    std::string_view agent;
    std::string_view index;
    bool removed_first;  // the agent was removed, its entries kept
  };
  constexpr Case kCases[] = {{"quill", "1", false}, {"wren", "0", true}};
  for (const Case& c : kCases) {
    const std::string id(c.agent);
    SCOPED_TRACE(id);
    if (c.removed_first) {
      const auto removed = run_qel({"remove", id, "--force"});
      ASSERT_EQ(removed.exit_code, 0) << removed.err;
      EXPECT_TRUE(removed.out.contains("; its 1 stash entry is kept (see: qel stash list " + id +
                                       "; drop: qel stash drop " + id + " N)"))
          << removed.out;
      EXPECT_FALSE(removed.out.contains("dropped")) << removed.out;
    }
    const Json before = entries();
    const Json own = entries({"stash", "list", id, "--json"})[std::stoul(std::string(c.index))];
    const std::string commit = own["commit"];
    const std::string message = own["message"];
    std::vector<std::string> kept = commits(before);
    const auto listed = std::ranges::find(kept, commit) - kept.begin();
    ASSERT_GT(listed, 0) << "the newest entry of the list is the agent's: git's own drop would take it too";
    const auto run = run_qel({"stash", "drop", id, std::string(c.index)});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const fs::path where = c.removed_first ? seed_dir() : worktree(id);
    const std::string again = "git -C " + qel::text::shell_word(platform::path_text(where)) +
                              (c.removed_first ? " --work-tree=." : "") + " stash store -m " +
                              qel::text::shell_word(message) + " " + commit;
    EXPECT_EQ(run.out, "dropped stash entry " + std::string(c.index) + " of " + id + " (" + commit +
                           "); to bring it back: " + again + "\n");
    kept.erase(kept.begin() + listed);
    EXPECT_EQ(commits(entries()), kept);

    // The command printed brings it back, as the agent's newest entry.
    std::vector<std::string> store{"-c", "user.name=t", "-c", "user.email=t@t"};
    if (c.removed_first) store.emplace_back("--work-tree=.");
    store.insert(store.end(), {"stash", "store", "-m", message, commit});
    (void)git_ok(where, store);
    EXPECT_EQ(entries({"stash", "list", id, "--json"})[0]["commit"], commit);
  }
  const auto missing = run_qel({"stash", "drop", "wren", "3"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "qel: cannot drop stash entry 3 of wren: the agent has 1 stash entry\n");
}

// The steps a refused restore names work: an untracked file moved away lets
// the restore through; a tracked file committed, the entry is merged by hand
// with the apply given and then dropped with the drop given, which takes
// that entry and no other.
TEST_F(Stash, StepsARefusedRestoreNamesWork) {
  const Json before = entries();
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "draft.md", "mine\n"));
  const auto moved = run_qel({"stash", "restore", "quill", "1"});
  ASSERT_EQ(moved.exit_code, 1);
  ASSERT_TRUE(moved.err.ends_with("move draft.md away, then run this again: qel stash restore quill 1\n")) << moved.err;
  fs::rename(worktree("quill") / "draft.md", scratch() / "draft.md");
  const auto restored = run_qel({"stash", "restore", "quill", "1"});
  EXPECT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(read(worktree("quill") / "draft.md"), "draft\n");
  EXPECT_EQ(commits(entries()), (std::vector<std::string>{before[0]["commit"], before[1]["commit"]}));

  // quill's entry 0 (todo.md) now; todo.md written and committed here.
  (void)git_ok(worktree("quill"), {"reset", "-q", "--hard", "HEAD"});
  (void)git_ok(worktree("quill"), {"clean", "-q", "-f", "-d"});
  (void)testing::commit_file(worktree("quill"), "other.md", "other\n", "other");
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "notes.md", "notes, mine\n"));
  (void)git_ok(worktree("quill"), {"-c", "user.name=t", "-c", "user.email=t@t", "stash", "push", "-q", "-m", "mine"});
  ASSERT_NO_FATAL_FAILURE(write_in_worktree("quill", "notes.md", "changed meanwhile\n"));
  const Json mine = entries({"stash", "list", "quill", "--json"});
  ASSERT_EQ(mine.size(), 2u);
  const std::string commit = mine[0]["commit"];
  const auto refused = run_qel({"stash", "restore", "quill", "0"});
  ASSERT_EQ(refused.exit_code, 1);
  const std::string apply = "git -C " + git_path_text(worktree("quill")) + " stash apply " + commit;
  ASSERT_TRUE(refused.err.ends_with("commit notes.md, then merge the entry in by hand: " + apply +
                                    ", then: qel stash drop quill 0\n"))
      << refused.err;
  (void)testing::commit_file(worktree("quill"), "notes.md", "changed meanwhile\n", "notes");
  (void)git_output(worktree("quill"), {"stash", "apply", commit});  // a merge, its conflicts the user's
  EXPECT_NE(read(worktree("quill") / "notes.md"), "changed meanwhile\n");
  const Json listed = entries();
  const auto dropped = run_qel({"stash", "drop", "quill", "0"});
  EXPECT_EQ(dropped.exit_code, 0) << dropped.err;
  std::vector<std::string> kept = commits(listed);
  std::erase(kept, commit);
  EXPECT_EQ(commits(entries()), kept);
}

}  // namespace
}  // namespace qel
