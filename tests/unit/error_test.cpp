/*
 * Pins the exact wording of TrackedError and GitRunError, so a change to any expected string here
 * is a visible change to what users or logs see. The first test builds errors through the
 * factories and compares the message() and debug() forms. The next two go through
 * TrackedError::from, which turns a failed git run into the error that callers receive. The spawn
 * failure test also depends on a process-wide warning flag and on captured standard error, so its
 * order of steps matters.
 */
#include "common/tracked/error.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/tracked/error_testing.hpp"

namespace qel {
namespace {

TEST(TrackedError, DisplayAndDebugForms) {
  struct Case {
    TrackedError error;
    std::string message;
    std::string debug;
  };
  // The Io rows spell out this code's number and system text, so they hold only where the platform
  // words errno 2 and 13 this way.
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  // Git's own text goes into message() raw, newline included, while debug() quotes and escapes it;
  // an id is escaped in both. The id of 201 characters is one over the limit of 200 and gets the
  // length reason, whereas the empty id gets the pattern reason. An Io error's hint about the
  // folder shows in message() but not in debug().
  const Case cases[] = {
      {TrackedError::git_unavailable(), "git unavailable \u2014 tracked-dir not versioned", "GitUnavailable"},
      {TrackedError::git_failed("git timed out"), "git failed: git timed out", R"(GitFailed("git timed out"))"},
      {TrackedError::git_failed(""), "git failed: ", R"(GitFailed(""))"},
      {TrackedError::git_failed("fatal: x\n"), "git failed: fatal: x\n", R"(GitFailed("fatal: x\n"))"},
      {TrackedError::io(missing), "io error: No such file or directory",
       R"(Io(Os(2, "No such file or directory")))"},
      {TrackedError::invalid_id("a\"b\\c"), R"(invalid id: "a\"b\\c" (must match [A-Za-z0-9_-]+))",
       R"(InvalidId("a\"b\\c"))"},
      {TrackedError::invalid_id(""), R"(invalid id: "" (must match [A-Za-z0-9_-]+))", R"(InvalidId(""))"},
      {TrackedError::invalid_id(std::string(201, 'q')),
       "invalid id: \"" + std::string(201, 'q') + "\" (at most 200 characters; this one has 201)",
       "InvalidId(\"" + std::string(201, 'q') + "\")"},
      {TrackedError::io(std::make_error_code(std::errc::permission_denied), "cannot open the lock file /h/locks/x.lock",
                        "the folder /h/locks must be writable"),
       "io error: cannot open the lock file /h/locks/x.lock: Permission denied (the folder /h/locks must be writable)",
       R"(Io(Os(13, "Permission denied"), "cannot open the lock file /h/locks/x.lock"))"},
      {TrackedError::worktree_failed("fatal: 'x' exists"), "worktree add failed: fatal: 'x' exists",
       R"(WorktreeFailed("fatal: 'x' exists"))"},
      {TrackedError::invalid_trigger("nap"), R"(invalid trigger: "nap" (must be one of boot|pulse|commune|signoff))",
       R"(InvalidTrigger("nap"))"},
      {TrackedError::invalid_revision("-x"),
       R"(invalid revision: "-x" (name a commit by its id, a branch or HEAD~N; a revision may not start with '-' or )"
       R"(hold control characters))",
       R"(InvalidRevision("-x"))"},
      {TrackedError::no_such_agent("nosuch"),
       R"(no agent "nosuch" in this home: it has no worktree (ensure_worktree makes one))", R"(NoSuchAgent("nosuch"))"},
      {TrackedError::busy("quill"), R"(agent "quill" is busy: another process or thread kept its lock)",
       R"(Busy("quill"))"},
      {TrackedError::id_clash("Quill", "quill"),
       R"(id "Quill" clashes with agent "quill": file names here do not tell ids apart by case)",
       R"(IdClash("Quill", "quill"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(TrackedError, ConversionFromGitRunError) {
  // A timeout carries no output from git, so the conversion supplies the text itself.
  EXPECT_EQ(TrackedError::from(GitRunError::timeout()).debug(), R"(GitFailed("git timed out"))");
  // git's standard error as it came; its standard output only where the
  // standard error is blank (a commit with nothing staged explains itself
  // there), so that the caller always sees a reason.
  struct Case {
    GitRunError error;
    std::string text;
  };
  // Blank includes whitespace alone: " \n" gives way to "out", yet "  err\n" keeps its spaces and
  // newline. With both outputs empty the text is empty too.
  const Case cases[] = {
      {GitRunError::non_zero("  err\n"), "  err\n"},
      {GitRunError::non_zero("  err\n", "out"), "  err\n"},
      {GitRunError::non_zero("", "nothing to commit, working tree clean"), "nothing to commit, working tree clean"},
      {GitRunError::non_zero(" \n", "out"), "out"},
      {GitRunError::non_zero("", ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(TrackedError::from(c.error).text(), c.text);
  }
  // An I/O failure keeps its error code instead of being flattened to text.
  const auto io = TrackedError::from(GitRunError::io(std::make_error_code(std::errc::broken_pipe)));
  EXPECT_EQ(io.kind(), TrackedError::Kind::Io);
  EXPECT_EQ(io.io_error(), std::make_error_code(std::errc::broken_pipe));
}

// The warning flag lives for the whole process: the test lets it through
// again first, so that it holds in any order.
TEST(TrackedError, SpawnFailedWarnsOncePerProcessAcrossThreads) {
  qel::testing::rearm_git_unavailable_warning();
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  // Prefilled with a kind that a spawn failure does not give, so a slot left unwritten fails the
  // last check. The vector is never resized, and each thread writes only its own element.
  std::vector<TrackedError::Kind> kinds(8, TrackedError::Kind::GitFailed);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while threads run.
    threads.emplace_back([&kinds, i] { kinds[i] = TrackedError::from(GitRunError::spawn_failed()).kind(); });
  }
  // Joining first ensures that every warning and every kind is written before either is read.
  for (auto& thread : threads) thread.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Comparing the whole capture proves the count: a second warning from any of the eight threads
  // would lengthen it.
  EXPECT_EQ(err, "WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still functional)\n");
  for (auto kind : kinds) EXPECT_EQ(kind, TrackedError::Kind::GitUnavailable);
}

TEST(GitRunError, AccessorsAndDebug) {
  const auto nz = GitRunError::non_zero("boom\n", "said");
  EXPECT_EQ(nz.kind(), GitRunError::Kind::NonZero);
  EXPECT_EQ(nz.stderr_text(), "boom\n");
  EXPECT_EQ(nz.stdout_text(), "said");
  // The debug form shows standard error only; "said" is left out.
  EXPECT_EQ(nz.debug(), R"(NonZero("boom\n"))");
  // Accessors that don't apply to a kind return an empty value, so callers may ask without
  // checking the kind first.
  EXPECT_EQ(GitRunError::timeout().stderr_text(), "");
  EXPECT_EQ(GitRunError::spawn_failed().io_error(), std::error_code{});
}

}  // namespace
}  // namespace qel
