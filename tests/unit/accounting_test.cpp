/*
 * Checks how the result of a git sync is booked in the saved sync settings, and how git's error
 * text is sorted into reasons. The fixture tests save a record, pass outcomes to the recording
 * functions and load the record again, so what one call leaves for the next is seen through the
 * saved settings. Times are handed in as text where exact retry times are compared, which keeps
 * those times fixed. The plain tests call the helpers for reason texts, missing-remote signs, ref
 * refusals and delays directly, without a record.
 */
#include "common/sync/accounting.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/owlery/settings.hpp"
#include "common/platform/text.hpp"
#include "common/platform/timestamp.hpp"
#include "common/sync_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace qel {

using detail::agents_own_refusal;
using detail::backoff_delay;
using detail::count_aborted_rebase;
using detail::looks_like_missing_remote;
using detail::record_sync_outcome;
using detail::record_sync_outcome_at;
using detail::sync_failure_reason;

namespace {

using Outcome = std::expected<std::string, GitRunError>;

Outcome failed(GitRunError error) { return std::unexpected(std::move(error)); }

// A private home holding an enabled record with the fields the accounting
// must carry untouched.
class AccountingTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test works on a record that was
  // not saved. The non-zero abort count and the set acked_ts make a lost or reset field show when
  // a loaded record is compared with start_.
  void SetUp() override {
    SyncSettings settings;
    settings.state = SyncState::Enabled;
    settings.remote_url = "/srv/remote.git";
    settings.acked_ts = "2026-01-01T00:00:00Z";
    settings.recovered_aborts = 3;
    ASSERT_TRUE(save_sync_settings(settings));
    start_ = settings;
  }

  // The order of these members matters: env_ is built from home_.path(), and since members are
  // destroyed in reverse, the environment guard ends before the directory it refers to.
  testing::TempDir home_;
  testing::EnvGuard env_{home_.path()};
  // The record as SetUp saved it. Tests copy it and change only the fields they expect to differ,
  // so one comparison covers the untouched fields too.
  SyncSettings start_;
};

TEST_F(AccountingTest, FailuresBackOffAlongTheTableAndASuccessClearsThem) {
  struct Step {
    GitRunError error;
    std::string_view now;
    std::string_view reason;
    std::string_view next_retry;
  };
  // Each step happens exactly at the retry time the step before it set. The delay depends on the
  // failures already counted, not on the kind of error: the first failure finds 0 and waits 60
  // seconds, the second finds 1 and waits 300. The seventh repeats the sixth's 86400, the end of
  // the table.
  const Step steps[] = {
      {GitRunError::timeout(), "2026-05-27T09:30:00Z", "timeout", "2026-05-27T09:31:00Z"},  // +60
      {GitRunError::non_zero("error: cannot rebase\n"), "2026-05-27T09:31:00Z", "nonzero: error: cannot rebase",
       "2026-05-27T09:36:00Z"},                                                                  // +300
      {GitRunError::spawn_failed(), "2026-05-27T09:36:00Z", "spawn-failed", "2026-05-27T09:51:00Z"},  // +900
      {GitRunError::timeout(), "2026-05-27T09:51:00Z", "timeout", "2026-05-27T10:51:00Z"},            // +3600
      {GitRunError::non_zero("x"), "2026-05-27T10:51:00Z", "nonzero: x", "2026-05-27T16:51:00Z"},     // +21600
      {GitRunError::timeout(), "2026-05-27T16:51:00Z", "timeout", "2026-05-28T16:51:00Z"},            // +86400
      {GitRunError::timeout(), "2026-05-28T16:51:00Z", "timeout", "2026-05-29T16:51:00Z"},            // +86400
  };
  std::uint32_t count = 0;
  for (const auto& step : steps) {
    ++count;
    SCOPED_TRACE("failure " + std::to_string(count));
    record_sync_outcome_at(failed(step.error), step.now);
    const SyncSettings now = load_sync_settings();
    EXPECT_EQ(now.consecutive_failures, count);
    EXPECT_EQ(now.last_failure_ts, step.now);
    EXPECT_EQ(now.last_failure_reason, step.reason);
    EXPECT_EQ(now.next_retry_after_ts, step.next_retry);
    EXPECT_EQ(now.state, SyncState::Enabled);  // no ordinary failure sets Failing
  }

  // Comparing the whole record shows that the failure fields are back at their starting values,
  // that the time of the success is not kept, and that the URL, acked_ts and abort count came
  // through seven failures unchanged.
  record_sync_outcome_at(Outcome("pushed"), "2026-05-30T00:00:00Z");
  EXPECT_EQ(load_sync_settings(), start_);
}

TEST_F(AccountingTest, MissingRemoteSetsFailingAndLeavesTheBackOffAlone) {
  record_sync_outcome_at(failed(GitRunError::timeout()), "2026-05-27T09:30:00Z");
  record_sync_outcome_at(failed(GitRunError::timeout()), "2026-05-27T09:31:00Z");
  record_sync_outcome_at(
      failed(GitRunError::non_zero("ERROR: Repository not found.\nfatal: Could not read from remote repository.\n")),
      "2026-05-27T09:40:00Z");

  // The missing remote updates the time and the reason but is not counted: the count stays at the
  // 2 from the timeouts. The retry time is still the one set by the second timeout, 09:31 plus 300
  // seconds, although 09:36 has already passed at 09:40.
  SyncSettings expected = start_;
  expected.state = SyncState::Failing;
  expected.consecutive_failures = 2;
  expected.last_failure_ts = "2026-05-27T09:40:00Z";
  expected.last_failure_reason = "remote-404";
  expected.next_retry_after_ts = "2026-05-27T09:36:00Z";
  EXPECT_EQ(load_sync_settings(), expected);

  // A success clears the failure fields but does not lift Failing.
  record_sync_outcome_at(Outcome(""), "2026-05-27T09:50:00Z");
  expected = start_;
  expected.state = SyncState::Failing;
  EXPECT_EQ(load_sync_settings(), expected);
}

TEST_F(AccountingTest, AgentsOwnRefusalLeavesTheRecordAsItWas) {
  // An ordinary failure comes first so that the record holds failure fields. The refusal must
  // neither add to them, as a failure would, nor clear them, as a success would.
  record_sync_outcome_at(failed(GitRunError::timeout()), "2026-05-27T09:30:00Z");
  const SyncSettings before = load_sync_settings();
  record_sync_outcome_at(
      failed(GitRunError::non_zero("remote: error: cannot lock ref 'refs/heads/a-vic': 'refs/heads/a-vic/x' exists; "
                                   "cannot create 'refs/heads/a-vic'\n")),
      "2026-05-27T09:40:00Z");
  EXPECT_EQ(load_sync_settings(), before);
  // Shows that the timeout really was booked; otherwise the comparison above could pass on a
  // record nothing had touched.
  EXPECT_EQ(before.consecutive_failures, 1u);
}

TEST_F(AccountingTest, CounterStopsAtItsMaximumWithTheLongestDelay) {
  struct Case {
    std::uint32_t before;
    std::uint32_t after;
  };
  // 4294967295 is the largest 32-bit unsigned value. One below it still counts up; at the maximum
  // the count must stay, because adding one would wrap to 0 and the next failure would start again
  // at the 60-second delay.
  constexpr Case cases[] = {{4294967294u, 4294967295u}, {4294967295u, 4294967295u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    SyncSettings settings = start_;
    settings.consecutive_failures = c.before;
    ASSERT_TRUE(save_sync_settings(settings));
    record_sync_outcome_at(failed(GitRunError::timeout()), "2026-05-27T09:30:00Z");
    const SyncSettings now = load_sync_settings();
    EXPECT_EQ(now.consecutive_failures, c.after);
    EXPECT_EQ(now.next_retry_after_ts, "2026-05-28T09:30:00Z");
  }
}

// The clock reading is bracketed by two others. Comparing them as strings works because UTC times
// in one fixed-width format sort in time order, and the bounds are inclusive since all three
// readings may be equal.
TEST_F(AccountingTest, RecordWithoutExplicitTimeUsesTheClock) {
  const std::string before = platform::now_rfc3339();
  record_sync_outcome(failed(GitRunError::timeout()));
  const std::string after = platform::now_rfc3339();
  const SyncSettings now = load_sync_settings();
  ASSERT_TRUE(now.last_failure_ts);
  EXPECT_LE(before, *now.last_failure_ts);
  EXPECT_LE(*now.last_failure_ts, after);
  // The expected retry time is worked out from the stored failure time, not from a fresh reading,
  // so a clock tick during the test cannot make it fail.
  EXPECT_EQ(now.next_retry_after_ts, platform::rfc3339_plus_seconds(*now.last_failure_ts, 60));
}

TEST_F(AccountingTest, AbortedRebasesAddUpAndSurviveSuccesses) {
  count_aborted_rebase();
  record_sync_outcome_at(Outcome(""), "2026-05-27T09:30:00Z");
  count_aborted_rebase();
  SyncSettings expected = start_;
  // The starting 3 plus two aborts gives 5; the success between them must not reset the count.
  expected.recovered_aborts = start_.recovered_aborts + 2;
  EXPECT_EQ(load_sync_settings(), expected);

  // At the 32-bit maximum a further abort leaves the record as it is instead of wrapping to 0.
  expected.recovered_aborts = 4294967295u;
  ASSERT_TRUE(save_sync_settings(expected));
  count_aborted_rebase();
  EXPECT_EQ(load_sync_settings(), expected);
}

TEST(Accounting, FailureReasonTexts) {
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  struct Case {
    GitRunError error;
    std::string expected;
  };
  // The text of a non-zero exit loses white space at both ends, the no-break space U+00A0
  // included, but keeps line breaks inside. When the first text is blank the second one is used;
  // with neither, the prefix stands alone with its trailing space.
  const Case cases[] = {
      {GitRunError::spawn_failed(), "spawn-failed"},
      {GitRunError::timeout(), "timeout"},
      {GitRunError::non_zero("fatal: bad object\n"), "nonzero: fatal: bad object"},
      {GitRunError::non_zero(" \t\u00a0first\nsecond\r\n"), "nonzero: first\nsecond"},
      {GitRunError::non_zero(""), "nonzero: "},
      {GitRunError::non_zero("\n", "Everything up-to-date"), "nonzero: Everything up-to-date"},
      // The missing-remote signs mean nothing here; record_sync_outcome decides that.
      {GitRunError::non_zero("remote: Repository gone 404"), "nonzero: remote: Repository gone 404"},
      {GitRunError::io(denied), "io: " + denied.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(sync_failure_reason(c.error), c.expected);
  }
  // The table takes its expected text from the same message() call, so this pins the wording
  // itself. rfind with position 0 is a prefix test: it gives 0 only if the text starts there.
  EXPECT_EQ(sync_failure_reason(GitRunError::io(denied)).rfind("io: Permission denied", 0), 0u);
}

TEST(Accounting, MissingRemoteSigns) {
  struct Case {
    std::string_view text;
    bool missing;
  };
  // Two kinds of sign count: "Repository" right after "ERROR: " or "remote: ", with exact case and
  // spacing, and a 404 standing by itself. Brackets, blanks and line ends may surround the number,
  // but letters, digits and slashes may not, so "(404)" matches while "/srv/404/x.git" does not.
  constexpr Case cases[] = {
      {"ERROR: Repository not found.\n", true},
      {"remote: Repository unavailable", true},
      {"fatal: unable to access: The requested URL returned error: 404\n", true},
      {"error: RPC failed; HTTP 404 curl 22 The requested URL returned error: 404\n", true},
      {"HTTP/1.1 404 Not Found", true},
      {"404", true},
      {"(404)", true},
      {"remote: Repository not found.\nfatal: repository 'https://h/x.git/' not found\n", true},
      // "404" inside an object id, a word or a path is not a missing remote.
      {"error: object deadbeef404cafe is corrupt", false},
      {"error: could not apply 404abcd... fix\n", false},
      {"error: failed to push some refs to '/srv/mirror404/x.git'\n", false},
      {"To /srv/404/x.git\n ! [remote rejected] a-quill -> a-quill (pre-receive hook declined)\n", false},
      {"v404 1404 4040", false},
      // git's own text for a missing repository over smart HTTP.
      {"fatal: repository 'http://127.0.0.1:8080/x.git/' not found\n", false},
      {"repository not found", false},                      // case-sensitive
      {"Repository Not Found", false},
      {"remote:  Repository", false},
      {"40 4", false},
      {"fatal: could not read Username", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote(c.text));
    EXPECT_EQ(looks_like_missing_remote(c.text), c.missing);
  }
}

// A branch under the pushed branch's name on the remote is that agent's to
// settle; git's other refusals to lock a ref are not.
TEST(Accounting, AgentsOwnRefusals) {
  struct Case {
    std::string_view text;
    bool own;
  };
  // The existing ref must lie below the refused one, and both under refs/heads/.
  // 'refs/heads/a-vic/x' is 'refs/heads/a-vic' followed by a slash, so it clashes;
  // 'refs/heads/a-victor' lacks the slash. The words "cannot lock ref" need not be present, as the
  // second case shows.
  constexpr Case cases[] = {
      {"remote: error: cannot lock ref 'refs/heads/a-vic': 'refs/heads/a-vic/x' exists; cannot create "
       "'refs/heads/a-vic'        \nTo /srv/r.git\n ! [remote rejected] a-vic -> a-vic (failed to update ref)\n",
       true},
      {"error: 'refs/heads/a-vic/x/y' exists; cannot create 'refs/heads/a-vic'", true},
      // The other way round: a-vic stands, a-vic/x is refused (another clone's push).
      {"remote: error: cannot lock ref 'refs/heads/a-vic/x': 'refs/heads/a-vic' exists; cannot create "
       "'refs/heads/a-vic/x'\n",
       false},
      // A name that only begins alike is no clash.
      {"error: 'refs/heads/a-victor' exists; cannot create 'refs/heads/a-vic'", false},
      // This machine's own remote-tracking copy, not the remote's branch.
      {"error: cannot lock ref 'refs/remotes/origin/a-vic': 'refs/remotes/origin/a-vic/x' exists; cannot create "
       "'refs/remotes/origin/a-vic'\n",
       false},
      {"remote: error: cannot lock ref 'refs/heads/a-quill': is at 1111 but expected 2222\n", false},
      {"remote: error: cannot lock ref 'refs/heads/a-quill': reference already exists\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote(c.text));
    EXPECT_EQ(agents_own_refusal(GitRunError::non_zero(std::string(c.text))), c.own);
  }
  // A timeout is no refusal by the remote, so it has to stay an ordinary failure that is counted
  // and backed off.
  EXPECT_FALSE(agents_own_refusal(GitRunError::timeout()));
}

TEST(Accounting, BackoffDelayTable) {
  struct Case {
    std::uint32_t index;
    std::uint64_t seconds;
  };
  // The index is the number of failures before the current one. From 5 on the delay stays at 86400
  // seconds, and the largest index checks that a big count is held to the last entry instead of
  // reading past it.
  constexpr Case cases[] = {{0, 60},     {1, 300},     {2, 900},     {3, 3600},
                            {4, 21600},  {5, 86400},   {6, 86400},   {4294967295u, 86400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(backoff_delay(c.index), c.seconds);
  }
}

}  // namespace
}  // namespace qel
