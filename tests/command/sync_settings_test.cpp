// qel sync enable / disable / retry: the outside changes the sync settings
// wait for.  Each writes member "sync" alone; everything else in the file
// stays as it was.
#include <gtest/gtest.h>

#include "common/platform/files.hpp"
#include "command_home.hpp"

namespace qel {
namespace {

using Json = nlohmann::ordered_json;
using testing::describe;
using testing::run_qel;

// A settings file as a person's tool might hold it: a member of its own
// before "sync", and prompt fields this command must carry.
Json settings_with(Json sync) {
  Json top = Json::object();
  top["editor"] = {{"theme", "dark"}, {"recent", {"a", "b"}}};
  top["sync"] = std::move(sync);
  return top;
}

Json failing_sync() {
  return {{"state", "failing"},
          {"remote_url", "https://example.invalid/gone.git"},
          {"last_prompted_ts", "2026-01-02T03:04:05Z"},
          {"remind_after_ts", nullptr},
          {"acked_ts", "2026-01-02T03:04:06Z"},
          {"consecutive_failures", 4},
          {"recovered_aborts", 3},
          {"last_failure_ts", "2026-01-02T05:00:00Z"},
          {"last_failure_reason", "remote-404"},
          {"next_retry_after_ts", "2999-01-01T00:00:00Z"}};
}

Json with_state(Json sync, std::string_view state) {
  sync["state"] = state;
  return sync;
}

class SyncSettingsCommands : public qel::testing::CommandHome {};

TEST_F(SyncSettingsCommands, EachChangeWritesTheSyncMemberAlone) {
  struct Case {
    std::string_view name;
    Json before;  // the "sync" member before; null: no settings file
    std::vector<std::string> args;
    int exit_code;
    Json changed;  // members of "sync" expected after; null: file untouched
    std::string_view says;
  };
  const Case cases[] = {
      {"retry lifts failing, keeps the aborts and the last failure", failing_sync(), {"sync", "retry"}, 0,
       {{"state", "enabled"}, {"consecutive_failures", 0}, {"next_retry_after_ts", nullptr}},
       "failing -> enabled"},
      {"retry ends a back-off of an enabled sync", with_state(failing_sync(), "enabled"), {"sync", "retry"}, 0,
       {{"consecutive_failures", 0}, {"next_retry_after_ts", nullptr}},
       "back-off cleared; sync every agent now with: qel sync now --all"},
      {"retry refuses a declined sync", with_state(failing_sync(), "declined"), {"sync", "retry"}, 1, nullptr,
       "sync is declined"},
      {"retry refuses an unset sync", nullptr, {"sync", "retry"}, 1, nullptr, "sync is unset"},
      {"enable sets the remote and starts a fresh record", failing_sync(),
       {"sync", "enable", "/srv/agents.git"}, 0,
       {{"state", "enabled"},
        {"remote_url", "/srv/agents.git"},
        {"consecutive_failures", 0},
        {"last_failure_ts", nullptr},
        {"last_failure_reason", nullptr},
        {"next_retry_after_ts", nullptr}},
       "remote /srv/agents.git"},
      {"enable takes a URL that looks like an option", with_state(failing_sync(), "declined"),
       {"sync", "enable", "--", "-odd.git"}, 0,
       {{"state", "enabled"},
        {"remote_url", "-odd.git"},
        {"consecutive_failures", 0},
        {"last_failure_ts", nullptr},
        {"last_failure_reason", nullptr},
        {"next_retry_after_ts", nullptr}},
       "-odd.git"},
      {"disable declines and keeps the rest", with_state(failing_sync(), "enabled"), {"sync", "disable"}, 0,
       {{"state", "declined"}}, "declined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = home() / "settings.json";
    std::filesystem::remove(path);
    std::optional<std::string> bytes_before;
    if (!c.before.is_null()) {
      std::filesystem::create_directories(home());
      bytes_before = settings_with(c.before).dump(2);
      ASSERT_TRUE(platform::write_file(path, *bytes_before));
    }

    const auto run = run_qel(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << describe(c.args, run);
    EXPECT_TRUE((c.exit_code == 0 ? run.out : run.err).contains(c.says)) << describe(c.args, run);

    const auto bytes_after = platform::read_file(path);
    if (c.changed.is_null()) {
      EXPECT_EQ(bytes_after ? std::optional<std::string>(*bytes_after) : std::nullopt, bytes_before);
      continue;
    }
    Json expected = settings_with(c.before);
    for (const auto& [key, value] : c.changed.items()) expected["sync"][key] = value;
    // Same members, same order, "editor" untouched.
    EXPECT_EQ(testing::settings_file(home()), expected);
  }
}

TEST_F(SyncSettingsCommands, HomeOptionPointsTheRunAtAnotherHome) {
  const auto other = scratch() / "other home";
  const auto run = run_qel({"--home", other.string(), "sync", "enable", "/srv/a.git"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(testing::settings_file(other)["sync"]["remote_url"], "/srv/a.git");
  EXPECT_FALSE(std::filesystem::exists(home() / "settings.json"));
  // After the subcommand's name as well.
  const auto after = run_qel({"sync", "disable", "--home", other.string()});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(testing::settings_file(other)["sync"]["state"], "declined");
}

TEST_F(SyncSettingsCommands, HomeThatCannotBeMadeIsAFailedOperation) {
  const auto file = scratch() / "a file";
  ASSERT_TRUE(platform::write_file(file, "not a directory\n"));
  // A change has to make the home; a status makes nothing and says it is not there.
  const auto run = run_qel({"--home", (file / "home").string(), "sync", "disable"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("qel: Failed to create QEL_HOME directory: ")) << run.err;
  EXPECT_EQ(testing::line_count(run.err), 1u) << run.err;
  const auto status = run_qel({"--home", (file / "home").string(), "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // The home as the user gave it (on Windows with a backslash).
  EXPECT_TRUE(status.out.contains(platform::path_text(file / "home") + " (no such directory; check --home or QEL_HOME)\n"))
      << status.out;
}

}  // namespace
}  // namespace qel
