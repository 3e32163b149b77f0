// Remote wiring of a worktree, per sync state and remote situation.
#include "common/sync/wiring.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/owlery/settings.hpp"
#include "common/platform/files.hpp"
#include "common/tracked_home.hpp"

namespace qel {

using detail::wire_origin;

namespace {

namespace fs = std::filesystem;
using qel::testing::git_ok;
using qel::testing::git_output;
using qel::testing::GitRecorder;
using qel::testing::GitRule;

// Sets up an empty git repository for each test. wire_origin receives only the worktree path and
// takes state and URL from the stored settings, so save() has to run before it. Results are read
// either from git itself through origin_url() or from the calls a GitRecorder saw.
class Wiring : public qel::testing::TrackedHomeTest {
 protected:
  void SetUp() override {
    TrackedHomeTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check git init
    // would still run.
    if (IsSkipped()) return;
    repo_ = scratch() / "repo";
    (void)git_ok(scratch(), {"init", "-q", repo_.string()});
  }
  void save(SyncState state, std::optional<std::string> url) {
    SyncSettings settings;
    settings.state = state;
    settings.remote_url = std::move(url);
    // A failed ASSERT leaves only this helper. Callers wrap it in ASSERT_NO_FATAL_FAILURE so that
    // the test ends too.
    ASSERT_TRUE(save_sync_settings(settings));
  }
  std::string origin_url() { return git_ok(repo_, {"remote", "get-url", "origin"}); }

  std::filesystem::path repo_;
};

TEST_F(Wiring, RunsNoGitUnlessEnabledWithAUrl) {
  struct Case {
    SyncState state;
    std::optional<std::string> url;
  };
  // Each row lacks just one of the two conditions: four have a URL in the wrong state, the last is
  // enabled without a URL.
  const Case cases[] = {
      {SyncState::Unset, "/r.git"},       {SyncState::Declined, "/r.git"}, {SyncState::RemindLater, "/r.git"},
      {SyncState::Failing, "/r.git"},     {SyncState::Enabled, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(sync_state_text(c.state)) + (c.url ? " with url" : " without url"));
    ASSERT_NO_FATAL_FAILURE(save(c.state, c.url));
    GitRecorder recorder;
    wire_origin(repo_);
    EXPECT_TRUE(recorder.calls().empty());
  }
}

// Every commit wires its worktree: once origin is there, that costs no git run.
TEST_F(Wiring, AddsOriginOnceAndThenRunsNoGit) {
  ASSERT_NO_FATAL_FAILURE(save(SyncState::Enabled, "/srv/remote.git"));
  const fs::path linked = scratch() / "linked";
  (void)git_ok(repo_, {"-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q", "--allow-empty", "-m", "base"});
  (void)git_ok(repo_, {"worktree", "add", "-q", "-b", "side", linked.string()});
  // A linked worktree's remotes are in the config of the repository it belongs to.
  for (const fs::path& worktree : {linked, repo_}) {
    SCOPED_TRACE(worktree.filename().string());
    wire_origin(worktree);
    EXPECT_EQ(git_ok(worktree, {"remote", "get-url", "origin"}), "/srv/remote.git");
    GitRecorder recorder;
    wire_origin(worktree);
    EXPECT_TRUE(recorder.calls().empty());
  }
}

// What the config file shows without an origin git would list goes to git:
// an origin section that unsetting its keys left empty gets the remote
// added, one spelled another way (or brought in by an include) is found by
// the listing and kept.
TEST_F(Wiring, ConfigFileThatDoesNotPlainlyNameOriginIsAskedOfGit) {
  struct Case {
    const char* name;
    const char* config;
    const char* url_after;
    std::size_t git_runs;
  };
  constexpr Case kCases[] = {
      {"emptied section", "[remote \"origin\"]\n", "/srv/remote.git", 2},
      {"old spelling", "[remote.origin]\n\turl = /old.git\n", "/old.git", 1},
      {"section in a comment", "# [remote \"origin\"]\n;\turl = /x.git\n", "/srv/remote.git", 2},
  };
  ASSERT_NO_FATAL_FAILURE(save(SyncState::Enabled, "/srv/remote.git"));
  const std::string base = platform::read_file(repo_ / ".git" / "config").value_or("");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(repo_ / ".git" / "config", std::ios::binary | std::ios::trunc) << base << c.config;
    GitRecorder recorder;
    wire_origin(repo_);
    EXPECT_EQ(recorder.calls().size(), c.git_runs);
    EXPECT_EQ(origin_url(), c.url_after);
  }
}

TEST_F(Wiring, ExistingOriginKeepsItsUrl) {
  (void)git_ok(repo_, {"remote", "add", "origin", "/elsewhere.git"});
  ASSERT_NO_FATAL_FAILURE(save(SyncState::Enabled, "/srv/remote.git"));
  wire_origin(repo_);
  EXPECT_EQ(origin_url(), "/elsewhere.git");
}

// A substring or prefix match would take origin2 or my-origin for origin and skip the add.
TEST_F(Wiring, OnlyAnExactOriginLineCounts) {
  (void)git_ok(repo_, {"remote", "add", "origin2", "/two.git"});
  (void)git_ok(repo_, {"remote", "add", "my-origin", "/three.git"});
  ASSERT_NO_FATAL_FAILURE(save(SyncState::Enabled, "/srv/remote.git"));
  wire_origin(repo_);
  EXPECT_EQ(origin_url(), "/srv/remote.git");
}

TEST_F(Wiring, UrlThatLooksLikeAnOptionIsStoredAsText) {
  ASSERT_NO_FATAL_FAILURE(save(SyncState::Enabled, "--mirror=fetch"));
  wire_origin(repo_);
  EXPECT_EQ(origin_url(), "--mirror=fetch");
  // Reading an unset key makes git config fail, which shows that no mirror setting was written.
  EXPECT_FALSE(git_output(repo_, {"config", "remote.origin.mirror"}).success);
}

TEST_F(Wiring, EmptyUrlIsTriedAndItsFailureIgnored) {
  ASSERT_NO_FATAL_FAILURE(save(SyncState::Enabled, ""));
  GitRecorder recorder;
  wire_origin(repo_);
  // Whatever git makes of an empty URL, the wiring neither retries nor fails.
  EXPECT_EQ(recorder.count("remote add -- origin"), 1u);
  // The two calls are the listing and a single add.
  EXPECT_EQ(recorder.calls().size(), 2u);
}

TEST_F(Wiring, FailedListingStillTriesTheAdd) {
  ASSERT_NO_FATAL_FAILURE(save(SyncState::Enabled, "/srv/remote.git"));
  // The rule fails only the bare listing; the add still reaches git, as the stored URL shows.
  GitRecorder recorder({GitRule("* remote").exit(1)});
  wire_origin(repo_);
  EXPECT_EQ(origin_url(), "/srv/remote.git");
}

}  // namespace
}  // namespace qel
