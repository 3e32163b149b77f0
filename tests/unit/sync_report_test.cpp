// The report of each sync run, its observer and the per-agent journal,
// against a real git with a second clone of the remote.
#include "qel/sync_report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <stdexcept>

#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "common/sync/sync_publish.hpp"
#include "common/tracked/commit.hpp"
#include "common/tracked/worktree.hpp"
#include "common/tracked_home.hpp"
#include "qel/sync.hpp"

namespace qel {

using detail::append_to_journal;
using detail::sync_journal_path;

namespace {

namespace fs = std::filesystem;
using qel::testing::git_ok;
using qel::testing::GitRecorder;
using qel::testing::StderrCapture;

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Keeps every report told while it lives.
class Reports {
 public:
  // The observer set before this one is kept, so that the destructor can put it back. The lambda
  // doesn't pass reports on to it: while two of these objects live, the newer one alone is told.
  Reports() {
    previous_ = set_sync_observer([this](const SyncReport& report) { seen_.push_back(report); });
  }
  // Nested objects must end in reverse order of creation, as locals do; otherwise an observer
  // whose object is gone would be put back.
  ~Reports() { (void)set_sync_observer(std::move(previous_)); }
  // The installed lambda holds this object's address, so a copy would not be the one that gets
  // filled, and its destructor would restore the observer a second time.
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;
  [[nodiscard]] const std::vector<SyncReport>& seen() const { return seen_; }

 private:
  std::vector<SyncReport> seen_;
  SyncObserver previous_;
};

class SyncReportTest : public qel::testing::SyncingAgentTest {
 protected:
  void write(std::string_view name, std::string_view content) { std::ofstream(worktree_ / name) << content; }
  void commit(std::string_view name, std::string_view message) {
    const auto committed = commit_agent_payload("quill", {std::string(name)}, message);
    ASSERT_TRUE(committed) << committed.error().debug();
  }
  // The other machine's clone of a-quill, with one commit of its own pushed.
  std::string other_machine_commits(std::string_view name, std::string_view content) {
    const fs::path other = scratch() / "other";
    if (!fs::exists(other)) (void)git_ok(scratch(), {"clone", "-q", "-b", "a-quill", remote_.string(), other.string()});
    (void)git_ok(other, {"pull", "-q", "--ff-only"});
    // Empty content: the other machine deletes the file.
    std::string id;
    if (content.empty()) {
      (void)git_ok(other, {"rm", "-q", std::string(name)});
      (void)git_ok(other, {"-c", "user.name=o", "-c", "user.email=o@example.com", "commit", "-q", "-m", "other machine"});
      id = git_ok(other, {"rev-parse", "HEAD"});
    } else {
      id = qel::testing::commit_file(other, name, content, "other machine");
    }
    (void)git_ok(other, {"push", "-q", "origin", "a-quill"});
    return id;
  }

};

TEST_F(SyncReportTest, RemoteVersionReplacedByTheLocalOneIsNamedWithItsCommit) {
  struct Case {
    std::string_view name;
    std::string_view remote;  // the other machine's version; empty: it removes the file
    std::string_view local;   // this machine's version; empty: removes the file
    bool listed;
    bool removed;
  };
  static constexpr Case kCases[] = {
      {"edited.md", "remote lines\n", "local lines\n", true, false},
      {"removed.md", "remote lines\n", "", true, true},
      {"same.md", "both wrote this\n", "both wrote this\n", false, false},
      {"deleted-there.md", "", "local lines\n", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write(c.name, "base\n");
    ASSERT_NO_FATAL_FAILURE(commit(c.name, "base"));
    const std::string remote_commit = other_machine_commits(c.name, c.remote);
    if (c.local.empty()) {
      fs::remove(worktree_ / c.name);
    } else {
      write(c.name, c.local);
    }
    Reports reports;
    ASSERT_NO_FATAL_FAILURE(commit(c.name, "local"));
    ASSERT_EQ(reports.seen().size(), 1u);
    const SyncReport& report = reports.seen().front();
    EXPECT_TRUE(report.succeeded());
    if (!c.listed) {
      EXPECT_TRUE(report.replaced.empty());
      continue;
    }
    ASSERT_EQ(report.replaced.size(), 1u);
    EXPECT_EQ(report.replaced[0].path, c.name);
    EXPECT_EQ(report.replaced[0].remote_commit, remote_commit);
    EXPECT_EQ(report.replaced[0].removed, c.removed);
    EXPECT_EQ(report.replaced[0].remote_removed, c.remote.empty());
    const std::string shown = report.replaced[0].remote_commit + ":" + std::string(c.name);
    if (c.remote.empty()) {
      // Nothing to show: the named commit is the remote's without the file.
      EXPECT_NE(qel::testing::git_output(worktree_, {"show", shown}).exit_code, 0);
      continue;
    }
    // The named commit gives the remote's version back.
    EXPECT_EQ(git_ok(worktree_, {"show", shown}), std::string(c.remote.substr(0, c.remote.size() - 1)));
  }
}

TEST_F(SyncReportTest, StashedPathsAreExactlyThoseTheStashHolds) {
  // This file stays unchanged after its commit and must therefore be missing from the stashed
  // paths, as must log.txt, which the run itself commits.
  write("kept.md", "one\n");
  ASSERT_NO_FATAL_FAILURE(commit("kept.md", "kept"));
  write("plan.md", "plan\n");
  ASSERT_NO_FATAL_FAILURE(commit("plan.md", "plan"));
  write("plan.md", "edited plan\n");  // tracked, changed
  write("draft.md", "draft\n");       // untracked
  fs::create_directories(worktree_ / "notes");
  write("notes/a b.txt", "x\n");  // untracked, in a directory, with a blank
  write("log.txt", "1\n");
  Reports reports;
  ASSERT_NO_FATAL_FAILURE(commit("log.txt", "run 2"));
  ASSERT_EQ(reports.seen().size(), 1u);
  const SyncReport& report = reports.seen().front();
  EXPECT_EQ(report.stash_commit, git_ok(worktree_, {"rev-parse", "refs/stash"}));
  // The flag is true for an untracked file. The order is by path, not the order of writing, which
  // was plan.md, draft.md, then the note.
  const std::vector<StashedPath> expected{{"draft.md", true}, {"notes/a b.txt", true}, {"plan.md", false}};
  EXPECT_EQ(report.stashed, expected);
  EXPECT_EQ(report.pushed, std::vector<std::string>{git_ok(worktree_, {"rev-parse", "HEAD"})});

  // A clean worktree: no stash entry named.
  write("log.txt", "2\n");
  // Takes over from the first observer. The previous run's stash emptied the worktree of stray
  // changes, and log.txt is committed, so nothing is left to stash.
  Reports again;
  ASSERT_NO_FATAL_FAILURE(commit("log.txt", "run 3"));
  ASSERT_EQ(again.seen().size(), 1u);
  EXPECT_EQ(again.seen().front().stash_commit, "");
  EXPECT_TRUE(again.seen().front().stashed.empty());
}

TEST_F(SyncReportTest, NothingNewFetchedAsksGitNothingMore) {
  write("log.txt", "1\n");
  ASSERT_NO_FATAL_FAILURE(commit("log.txt", "one"));
  write("log.txt", "2\n");
  // Recording starts after the first commit, whose push created the remote branch. The remote has
  // not moved since, so there is no remote version to compare and these three commands would be
  // wasted.
  GitRecorder recorder;
  Reports reports;
  ASSERT_NO_FATAL_FAILURE(commit("log.txt", "two"));
  EXPECT_EQ(recorder.count(" merge-base "), 0u);
  EXPECT_EQ(recorder.count(" diff --no-renames "), 0u);
  EXPECT_EQ(recorder.count(" ls-tree "), 0u);
  ASSERT_EQ(reports.seen().size(), 1u);
  EXPECT_TRUE(reports.seen().front().replaced.empty());
  EXPECT_EQ(reports.seen().front().push_attempts, 1);
}

TEST_F(SyncReportTest, RunsThatDidNotStartSayWhy) {
  SyncSettings settings = load_sync_settings();
  // A retry time far in the future holds the next run back, while the commit itself still
  // succeeds.
  settings.next_retry_after_ts = "2999-01-01T00:00:00Z";
  ASSERT_TRUE(save_sync_settings(settings));
  write("log.txt", "1\n");
  Reports reports;
  ASSERT_NO_FATAL_FAILURE(commit("log.txt", "one"));
  ASSERT_EQ(reports.seen().size(), 1u);
  EXPECT_EQ(reports.seen().front().ran, SyncRan::BackingOff);
  EXPECT_EQ(reports.seen().front().retry_after, "2999-01-01T00:00:00Z");
  EXPECT_FALSE(reports.seen().front().push);

  // Ignoring the back-off runs the sync despite the stored retry time. Its report is returned
  // directly and must equal the journal's second entry, field for field.
  const auto stepped_over = sync_agent_now_report("quill", /*ignore_backoff=*/true);
  ASSERT_TRUE(stepped_over) << stepped_over.error().debug();
  EXPECT_TRUE(stepped_over->succeeded());
  // Both runs are in the journal, oldest first.
  const auto journal = read_sync_journal("quill");
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 2u);
  EXPECT_EQ((*journal)[0], reports.seen().front());
  EXPECT_EQ((*journal)[1], *stepped_over);
}

TEST_F(SyncReportTest, JournalSkipsATornLineAndKeepsTheLastRuns) {
  const fs::path journal = sync_journal_path("quill");
  SyncReport report;
  report.agent = "quill";
  report.ran = SyncRan::Ran;
  report.push = SyncStep{false, "fatal: 'x' does not appear to be a git repository"};
  for (int run = 0; run < 3; ++run) {
    report.at = "run " + std::to_string(run);
    ASSERT_TRUE(append_to_journal(journal, report));
  }
  // A write cut short: half a line, no newline.
  const std::string whole = platform::read_file(journal).value();
  {
    // The three lines are equally long, so a fifth of the file is less than one line: the fragment
    // is cut inside the first record.
    std::ofstream(journal, std::ios::binary | std::ios::app) << whole.substr(0, whole.size() / 5);
  }
  auto read = read_sync_journal("quill");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ(read->back(), report);
  // The next run is read whole after the torn one.
  report.at = "run 3";
  // Were this record simply joined to the fragment, both would be lost as one unreadable line; a
  // count of four shows that it was kept apart.
  ASSERT_TRUE(append_to_journal(journal, report));
  read = read_sync_journal("quill");
  ASSERT_EQ(read->size(), 4u);
  EXPECT_EQ(read->back().at, "run 3");

  // Runs 0 to kSyncJournalRuns + 49 are written in total, 50 more than the journal returns. Runs 0
  // to 49 drop out, which leaves run 50 as the oldest.
  for (std::size_t run = 4; run < kSyncJournalRuns + 50; ++run) {
    report.at = "run " + std::to_string(run);
    ASSERT_TRUE(append_to_journal(journal, report));
  }
  read = read_sync_journal("quill");
  ASSERT_EQ(read->size(), kSyncJournalRuns);
  EXPECT_EQ(read->front().at, "run " + std::to_string(50));
  EXPECT_EQ(read->back().at, "run " + std::to_string(kSyncJournalRuns + 49));
  // An agent name with a slash gives no value at all, rather than an empty journal.
  EXPECT_FALSE(read_sync_journal("no/such").has_value());
}

TEST_F(SyncReportTest, JournalThatCannotBeWrittenFailsNothing) {
  // A directory where the journal file would go.
  fs::create_directories(sync_journal_path("quill"));
  write("log.txt", "1\n");
  Reports reports;
  ASSERT_NO_FATAL_FAILURE(commit("log.txt", "one"));
  ASSERT_EQ(reports.seen().size(), 1u);
  EXPECT_TRUE(reports.seen().front().succeeded());
  // The commit reached the remote, so the unwritable journal stopped neither the push nor the
  // report to the observer.
  EXPECT_EQ(git_ok(remote_, {"log", "-1", "--format=%s", "a-quill"}), "one");
}

// A journal name that links to a file elsewhere: no sync writes through it,
// neither the append of a run nor the trim that keeps the last runs; the
// link gives way to a journal of its own, with one warning.
TEST_F(SyncReportTest, JournalThatIsALinkIsReplacedNotWrittenThrough) {
  struct Case {
    const char* name;
    std::size_t lines;  // in the file the link leads to
  };
  constexpr Case kCases[] = {{"a short file: appended to before", 3}, {"a full file: trimmed before", kSyncJournalRuns}};
  const fs::path journal = sync_journal_path("quill");
  fs::create_directories(journal.parent_path());
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path outside = scratch() / ("outside-" + std::to_string(round) + ".txt");
    std::string content;
    for (std::size_t line = 0; line < c.lines; ++line) content += "line " + std::to_string(line) + "\n";
    ASSERT_TRUE(platform::write_file(outside, content));
    fs::remove(journal);
    std::error_code linked;
    fs::create_symlink(outside, journal, linked);
    if (linked) GTEST_SKIP() << "no symbolic links here: " << linked.message();
    write("log.txt", std::to_string(round) + "\n");
    Reports reports;
    {
      StderrCapture err;
      ASSERT_NO_FATAL_FAILURE(commit("log.txt", "run " + std::to_string(round++)));
      const std::string said = err.take();
      EXPECT_EQ(count_of(said, "WARNING: the sync journal "), 1u) << said;
    }
    EXPECT_EQ(platform::read_file(outside).value_or("<unreadable>"), content);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(journal)));
    const auto kept = read_sync_journal("quill");
    ASSERT_TRUE(kept);
    ASSERT_EQ(reports.seen().size(), 1u);
    EXPECT_EQ(*kept, reports.seen());
  }
}

// A journal longer than the tail that is read (a line that never ended,
// bytes from elsewhere): the sync reads that tail only, keeps its whole
// runs and cuts the journal down to them.  The commit lands all the same.
TEST_F(SyncReportTest, JournalLongerThanItsReadTailIsCutToItsNewestRuns) {
  struct Case {
    const char* name;
    int runs_after;  // whole runs after the long part
  };
  constexpr Case kCases[] = {{"no line break at all", 0}, {"three runs after a long line", 3}};
  const fs::path journal = sync_journal_path("quill");
  fs::create_directories(journal.parent_path());
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(journal);
    { std::ofstream(journal, std::ios::binary) << ""; }
    fs::resize_file(journal, kSyncJournalTailBytes + (1U << 20));  // sparse where the disk allows
    std::vector<SyncReport> earlier;
    {
      std::ofstream out(journal, std::ios::binary | std::ios::app);
      if (c.runs_after > 0) out << '\n';
      for (int run = 0; run < c.runs_after; ++run) {
        SyncReport report;
        report.agent = "quill";
        report.at = "earlier " + std::to_string(run);
        report.ran = SyncRan::BackingOff;
        earlier.push_back(report);
        out << sync_report_json(report) << '\n';
      }
    }
    write("log.txt", std::to_string(round) + "\n");
    Reports reports;
    ASSERT_NO_FATAL_FAILURE(commit("log.txt", "run " + std::to_string(round++)));
    EXPECT_EQ(git_ok(remote_, {"log", "-1", "--format=%s", "a-quill"}), "run " + std::to_string(round - 1));
    EXPECT_LT(fs::file_size(journal), 64U << 10);
    ASSERT_EQ(reports.seen().size(), 1u);
    earlier.push_back(reports.seen().front());
    EXPECT_EQ(read_sync_journal("quill").value(), earlier);
  }
}

// A journal that cannot be written, or a report that cannot even be kept
// (an observer out of memory): one warning, and the commit stands.
TEST_F(SyncReportTest, JournalThatCannotBeWrittenWarnsOnceAndTheCommitStands) {
  struct Case {
    const char* name;
    bool journal_is_directory;
    bool observer_throws;
    std::string_view warning;
  };
  constexpr Case kCases[] = {
      {"a directory at the journal's name", true, false, "WARNING: cannot write the sync journal "},
      {"an observer that runs out of memory", false, true, "WARNING: cannot record the sync of quill"},
  };
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sync_journal_path("quill"));
    if (c.journal_is_directory) fs::create_directories(sync_journal_path("quill"));
    SyncObserver previous;
    if (c.observer_throws) previous = set_sync_observer([](const SyncReport&) { throw std::bad_alloc(); });
    write("log.txt", std::to_string(round) + "\n");
    std::string said;
    {
      StderrCapture err;
      const std::string message = "run " + std::to_string(round++);
      EXPECT_NO_THROW({
        const auto committed = commit_agent_payload("quill", {"log.txt"}, message);
        EXPECT_TRUE(committed) << committed.error().debug();
      });
      said = err.take();
      EXPECT_EQ(git_ok(remote_, {"log", "-1", "--format=%s", "a-quill"}), message);
    }
    if (c.observer_throws) (void)set_sync_observer(std::move(previous));
    // (The stamp may warn of a slow git on a loaded machine: it does not count.)
    EXPECT_EQ(count_of(said, "WARNING: cannot "), 1u) << said;
    EXPECT_EQ(count_of(said, c.warning), 1u) << said;
  }
}

// The files a stash could not remove after saving its entry come from git
// clean's warnings, one per file, paths as git quotes them.
TEST(StashBlockedBy, ReadsEachFileGitCouldNotRemove) {
  struct Case {
    std::string_view name;
    bool ok;
    std::string_view git_text;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"a stash that worked", true, "Saved working directory and index state WIP on a-quill: 1a2b3c4 notes", {}},
      {"another failure", false, "fatal: could not write index", {}},
      {"one file", false, "warning: failed to remove agent.log: Permission denied", {"agent.log"}},
      {"two files and a folder, CR LF", false,
       "warning: failed to remove logs/agent.log: Permission denied\r\n"
       "warning: failed to remove run.lock: Operation not permitted\r\n",
       {"logs/agent.log", "run.lock"}},
      {"a colon and a blank in the name", false, "warning: failed to remove a: b.log: Permission denied", {"a: b.log"}},
      {"quoted with escapes", false,
       "warning: failed to remove \"caf\\303\\251 \\\"x\\\".log\": Permission denied", {"caf\u00e9 \"x\".log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncReport report;
    report.stash = SyncStep{c.ok, std::string(c.git_text)};
    EXPECT_EQ(stash_blocked_by(report), c.files);
  }
  EXPECT_TRUE(stash_blocked_by(SyncReport{}).empty());  // no stash ran
}

}  // namespace
}  // namespace qel
