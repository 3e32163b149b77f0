// qel stash list / restore: the entries the sync put aside, told apart by
// agent in the stash list every worktree shares.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "common/owlery/layout.hpp"
#include "common/platform/command_line.hpp"
#include "common/platform/files.hpp"
#include "common/tracked/sync_now.hpp"
#include "command_home.hpp"
#include "qel/home.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::describe;
using testing::git_ok;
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
  static void sync(std::string_view id) {
    const auto started = sync_agent_now(id, /*ignore_backoff=*/true);
    ASSERT_TRUE(started && *started == SyncStart::Ran);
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
  };
  const Case cases[] = {
      {"an untracked file of the entry exists", "draft.md", false, "draft.md has changes not committed"},
      {"a tracked file of the entry is changed", "notes.md", false, "notes.md has changes not committed"},
      {"a tracked file changed in a commit since", "notes.md", true,
       "notes.md was changed by a commit since the entry was put aside"},
      {"an untracked file of the entry is committed now", "draft.md", true, "draft.md is committed now"},
  };
  const Json before = entries();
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
    EXPECT_TRUE(run.err.contains("stash apply " + before[2]["commit"].get<std::string>())) << run.err;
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
  const std::string by_hand = "(by hand: git -C " + git_path_text(tree) + " stash apply " + commit + ")";
  struct Case {
    std::string_view name;
    bool git_fails;  // else an empty folder stands where draft.md goes
    std::string says;  // after "cannot restore stash entry <n> of quill: "
  };
  const Case cases[] = {
      {"an empty folder where the entry has a file", false,
       "draft.md is a folder in the worktree, where the entry has a file; nothing changed " + by_hand},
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
    EXPECT_EQ(run.err, "qel: cannot restore stash entry " + index + " of quill: " + c.says + "\n");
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

}  // namespace
}  // namespace qel
