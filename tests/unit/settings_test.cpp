#include "common/owlery/settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"
#include "common/sync_fixtures.hpp"
#include "support/temp_dir.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#define QEL_HAVE_RLIMIT_FSIZE 1
#endif

namespace qel {
namespace {

// The whole file a default record gives when nothing else is in it.
constexpr std::string_view kDefaultFile = R"({
  "sync": {
    "state": "unset",
    "remote_url": null,
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  }
})";

// A private home with QEL_HOME pointing at it.
class SyncSettingsTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::filesystem::path settings_file() const { return home_.path() / "settings.json"; }

  void write_settings(std::string_view text) const {
    ASSERT_TRUE(platform::write_file(settings_file(), text)) << "cannot write settings.json";
  }

  [[nodiscard]] std::string read_settings() const {
    auto text = platform::read_file(settings_file());
    EXPECT_TRUE(text) << "cannot read settings.json";
    return text.value_or("");
  }

  // Every entry of the home directory but settings.json itself.
  [[nodiscard]] std::vector<std::string> stray_files() const {
    std::vector<std::string> names;
    // The settings file and the lock directory belong there.
    for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
      const auto name = entry.path().filename();
      if (name != "settings.json" && name != "locks") names.push_back(name.string());
    }
    return names;
  }

  testing::TempDir home_;
  testing::EnvGuard env_{home_.path()};
};

SyncSettings enabled(std::string_view url = {}) {
  SyncSettings settings;
  settings.state = SyncState::Enabled;
  if (!url.empty()) settings.remote_url = std::string(url);
  return settings;
}

SyncSettings everything_set() {
  SyncSettings settings;
  settings.state = SyncState::RemindLater;
  settings.remote_url = "C:\\remotes\\r\u00e9po \"quoted\"";
  settings.last_prompted_ts = "2026-05-27T09:30:00Z";
  settings.remind_after_ts = "line\nbreak\ttab\x01";
  settings.acked_ts = "\u65e5\u672c \xf0\x9f\x98\x80";
  settings.consecutive_failures = 4294967295u;
  settings.recovered_aborts = 17;
  settings.last_failure_ts = "";
  settings.last_failure_reason = "nonzero: fatal: \\ backslash /";
  settings.next_retry_after_ts = "2026-05-28T09:30:00Z";
  return settings;
}

TEST_F(SyncSettingsTest, MissingFileLoadsDefaultAndSaveCreatesIt) {
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_EQ(sync_settings_path(), settings_file());
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(read_settings(), kDefaultFile);
}

TEST_F(SyncSettingsTest, LoadRejectsAnyBadMemberAndIgnoresUnknownOnes) {
  SyncSettings at_max = enabled();
  at_max.consecutive_failures = 4294967295u;
  at_max.recovered_aborts = 0;
  struct Case {
    std::string_view file;
    SyncSettings expected;
  };
  const Case cases[] = {
      {"{}", {}},
      {R"({"theme":"dark"})", {}},
      {R"({"sync":null})", {}},
      {R"({"sync":"enabled"})", {}},
      {R"({"sync":1})", {}},
      {R"({"sync":true})", {}},
      {R"({"sync":["enabled"]})", {}},
      {R"([{"sync":{"state":"enabled"}}])", {}},
      {"not json", {}},
      {"", {}},
      {R"({"sync":{"state":"enabled"}} trailing)", {}},
      // A NUL byte is not JSON; the parser alone would stop there and accept the start.
      {std::string_view("{\"sync\":{\"state\":\"enabled\"}}\0not json at all", 44), {}},
      {R"({"sync":{"state":"enabled"})", {}},
      {R"({"sync":{"state":"enabled"}})", enabled()},
      {R"({"sync":{"state":"enabled","remote_url":null,"acked_ts":null}})", enabled()},
      {R"({"sync":{"state":"enabled","remote_url":"/r"}})", enabled("/r")},
      // Keys match exactly; others, of whatever type, are ignored.
      {R"({"sync":{"state":"enabled","Remote_URL":"/r","colour":[1,{"a":2}]}})", enabled()},
      {R"({"other":[],"sync":{"state":"enabled","remote_url":"/r"},"more":1})", enabled("/r")},
      // Bad members fail the whole record, never just themselves.
      {R"({"sync":{"state":"Enabled"}})", {}},
      {R"({"sync":{"state":"paused"}})", {}},
      {R"({"sync":{"state":null}})", {}},
      {R"({"sync":{"state":1}})", {}},
      {R"({"sync":{"state":"enabled","remote_url":5}})", {}},
      {R"({"sync":{"state":"enabled","next_retry_after_ts":false}})", {}},
      {R"({"sync":{"state":"enabled","last_failure_reason":["x"]}})", {}},
      {R"({"sync":{"state":"enabled","consecutive_failures":-1}})", {}},
      {R"({"sync":{"state":"enabled","consecutive_failures":4294967296}})", {}},
      {R"({"sync":{"state":"enabled","consecutive_failures":18446744073709551616}})", {}},
      {R"({"sync":{"state":"enabled","consecutive_failures":2.5}})", {}},
      {R"({"sync":{"state":"enabled","consecutive_failures":3.0}})", {}},
      {R"({"sync":{"state":"enabled","consecutive_failures":1e2}})", {}},
      {R"({"sync":{"state":"enabled","recovered_aborts":"3"}})", {}},
      {R"({"sync":{"state":"enabled","recovered_aborts":null}})", {}},
      {R"({"sync":{"state":"enabled","recovered_aborts":true}})", {}},
      {R"({"sync":{"state":"enabled","consecutive_failures":4294967295,"recovered_aborts":0}})", at_max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote(c.file));
    write_settings(c.file);
    EXPECT_EQ(load_sync_settings(), c.expected);
  }
}

TEST_F(SyncSettingsTest, DefaultRecordIsWrittenWithEveryMemberPrettyAndWithoutFinalNewline) {
  write_settings("{}");
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(read_settings(), kDefaultFile);
}

TEST_F(SyncSettingsTest, RoundTripKeepsEveryFieldAndWritesUtf8AsIs) {
  const SyncSettings saved = everything_set();
  ASSERT_TRUE(save_sync_settings(saved));
  EXPECT_EQ(load_sync_settings(), saved);

  const std::string file = read_settings();
  EXPECT_NE(file.find("r\u00e9po \\\"quoted\\\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"line\\nbreak\\ttab\\u0001\""), std::string::npos) << file;
  EXPECT_NE(file.find("\u65e5\u672c \xf0\x9f\x98\x80"), std::string::npos) << file;
  EXPECT_NE(file.find("\"consecutive_failures\": 4294967295,"), std::string::npos) << file;
  EXPECT_EQ(file.find("\\u00e9"), std::string::npos) << file;
  EXPECT_NE(file.back(), '\n');
}

TEST_F(SyncSettingsTest, OtherMembersKeepTheirOrderAndSyncItsPlace) {
  write_settings(R"({"theme":"dark","sync":{"state":"enabled","extra":1},"editor":{"tabs":[2,4]}})");
  ASSERT_TRUE(save_sync_settings(enabled("/remote")));
  EXPECT_EQ(read_settings(), R"({
  "theme": "dark",
  "sync": {
    "state": "enabled",
    "remote_url": "/remote",
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  },
  "editor": {
    "tabs": [
      2,
      4
    ]
  }
})");
}

TEST_F(SyncSettingsTest, NewSyncMemberIsAppendedAfterTheOthers) {
  write_settings(R"({"zeta":{"b":1,"a":2},"alpha":null})");
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  const auto top = nlohmann::ordered_json::parse(read_settings());
  std::vector<std::string> keys;
  for (const auto& [key, value] : top.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "sync"}));
  EXPECT_EQ(top["zeta"].dump(), R"({"b":1,"a":2})");
  EXPECT_TRUE(top["alpha"].is_null());
}

TEST_F(SyncSettingsTest, FileThatIsNoObjectIsReplacedByOneHoldingOnlySync) {
  const std::string_view files[] = {"not json", "[1,2]", R"("text")", "42", "", R"({"theme":)",
                                    R"([{"sync":{"state":"enabled"}}])"};
  for (const auto file : files) {
    SCOPED_TRACE(text::debug_quote(file));
    write_settings(file);
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read_settings(), kDefaultFile);
  }
}

TEST_F(SyncSettingsTest, TextThatIsNotUtf8FailsTheSaveAndLeavesTheFile) {
  write_settings(R"({"keep":"me"})");
  SyncSettings settings = enabled();
  settings.remote_url = "bad \xff byte";
  const auto saved = save_sync_settings(settings);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), std::make_error_code(std::errc::illegal_byte_sequence));
  EXPECT_EQ(read_settings(), R"({"keep":"me"})");
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(SyncSettingsTest, SavesLeaveNoTemporaryFileBehind) {
  for (std::uint32_t i = 0; i < 3; ++i) {
    SyncSettings settings = enabled("/r");
    settings.recovered_aborts = i;
    ASSERT_TRUE(save_sync_settings(settings));
  }
  EXPECT_EQ(load_sync_settings().recovered_aborts, 2u);
  EXPECT_EQ(stray_files(), std::vector<std::string>{});
}

TEST_F(SyncSettingsTest, SettingsPathTakenByADirectoryFailsTheSaveCleanly) {
  std::filesystem::create_directory(settings_file());
  ASSERT_TRUE(platform::write_file(settings_file() / "inside", "kept"));
  EXPECT_FALSE(save_sync_settings(enabled()));
  EXPECT_EQ(platform::read_file(settings_file() / "inside").value_or(""), "kept");
  EXPECT_EQ(stray_files(), std::vector<std::string>{});
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
}

#ifdef QEL_HAVE_RLIMIT_FSIZE
// FileSizeLimit caps the size of files this process writes, so that a write
// fails part-way (EFBIG) even for root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ok_ = ::getrlimit(RLIMIT_FSIZE, &previous_) == 0;
    if (!ok_) return;
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    if (ok_) ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = SIG_DFL;
  bool ok_ = false;
};

TEST_F(SyncSettingsTest, FailedWriteLeavesThePreviousFileWhole) {
  const std::string before = R"({"theme":"dark","sync":{"state":"enabled","remote_url":"/r"}})";
  write_settings(before);
  std::expected<void, std::error_code> saved;
  {
    FileSizeLimit limit(16);
    ASSERT_TRUE(limit.ok());
    saved = save_sync_settings(everything_set());
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), std::error_code(EFBIG, std::system_category()));
  EXPECT_EQ(read_settings(), before);
  EXPECT_EQ(stray_files(), std::vector<std::string>{});
  EXPECT_EQ(load_sync_settings(), enabled("/r"));
}
#endif

TEST_F(SyncSettingsTest, ConcurrentSavesNeverShareATemporaryFile) {
  constexpr int kThreads = 6;
  constexpr int kSaves = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      SyncSettings settings = enabled("/r");
      settings.recovered_aborts = static_cast<std::uint32_t>(t);
      for (int i = 0; i < kSaves; ++i) {
        if (!save_sync_settings(settings)) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  const SyncSettings last = load_sync_settings();
  EXPECT_EQ(last.state, SyncState::Enabled);
  EXPECT_LT(last.recovered_aborts, static_cast<std::uint32_t>(kThreads));
  EXPECT_EQ(stray_files(), std::vector<std::string>{});
}

// A document nested a hundred thousand deep (200 KB) would overflow the
// stack of a recursive reader: every caller loads the settings, so it would
// stop the application.  It is not JSON here: the default record, and the
// next save replaces it.
TEST_F(SyncSettingsTest, DeeplyNestedFileIsNotJsonAndStopsNothing) {
  constexpr std::size_t kDepth = 100'000;
  const std::string deep = R"({"x":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  write_settings(deep);
  // A thread with Windows' default stack of 1 MB.
  SyncSettings loaded = enabled();
  bool saved = false;
  std::thread reader([&] {
    loaded = load_sync_settings();
    saved = save_sync_settings(SyncSettings{}).has_value();
  });
  reader.join();
  EXPECT_EQ(loaded, SyncSettings{});
  EXPECT_TRUE(saved);
  EXPECT_EQ(read_settings(), kDefaultFile);

  // Nesting the reader can hold is kept as it was.
  const std::string fine = R"({"x":)" + std::string(400, '[') + std::string(400, ']') + R"(,"sync":{"state":"enabled"}})";
  write_settings(fine);
  EXPECT_EQ(load_sync_settings(), enabled());
  ASSERT_TRUE(save_sync_settings(enabled("/r")));
  EXPECT_TRUE(read_settings().starts_with("{\n  \"x\": [\n    [\n")) << read_settings().substr(0, 40);
}

// Every valid JSON document keeps its other members on a save, and their
// numbers keep their digits, whatever a double could hold.
TEST_F(SyncSettingsTest, OtherMembersKeepTheirNumbersAsWritten) {
  struct Case {
    std::string_view number;
  };
  const Case cases[] = {{"1e400"}, {"12345678901234567890123"}, {"-0"}, {"2.50"}, {"1E+2"}, {"0.1"},
                        {"-18446744073709551616"}, {"3.0e-400"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    write_settings(fmt::format(R"({{"big":{},"sync":{{"state":"enabled"}},"list":[{}]}})", c.number, c.number));
    EXPECT_EQ(load_sync_settings(), enabled());
    ASSERT_TRUE(save_sync_settings(enabled("/r")));
    const std::string file = read_settings();
    EXPECT_TRUE(file.starts_with(fmt::format("{{\n  \"big\": {},\n  \"sync\": {{\n", c.number))) << file;
    EXPECT_TRUE(file.ends_with(fmt::format("  \"list\": [\n    {}\n  ]\n}}", c.number))) << file;
  }
}

// The writer gives the same bytes as the JSON library the file was written
// with before, for every document whose numbers that library keeps.
TEST_F(SyncSettingsTest, OtherMembersAreWrittenAsBefore) {
  const std::string_view documents[] = {
      R"({"a":{"b":[1,{"c":null}],"d":{}},"e":[],"f":"q\"\\\/\b\f\n\r\t\u0001\u001f\u007f é 日本 😀","g":true,"h":false})",
      R"({"dup":1,"x":2,"dup":3})",
      "\xEF\xBB\xBF" R"({"bom":"skipped"})",
      R"(  {"spaced" : [ 1 , 2 ] }  )",
  };
  for (const auto document : documents) {
    SCOPED_TRACE(document);
    write_settings(document);
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    auto expected = nlohmann::ordered_json::parse(document);
    expected["sync"] = nlohmann::ordered_json::parse(std::string(kDefaultFile))["sync"];
    EXPECT_EQ(read_settings(), expected.dump(2, ' ', false));
  }
}

#if defined(__unix__)
// A settings.json kept elsewhere through a symbolic link (a dotfiles
// repository, say) stays a link, and the file behind it gets the new bytes;
// a file that keeps secrets keeps its permissions.
TEST_F(SyncSettingsTest, SaveWritesThroughALinkAndKeepsThePermissions) {
  namespace fs = std::filesystem;
  const fs::path dotfiles = home_.path() / "dotfiles";
  fs::create_directories(dotfiles);
  ASSERT_TRUE(platform::write_file(dotfiles / "settings.json", R"({"token":"secret"})"));
  fs::permissions(dotfiles / "settings.json", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("dotfiles/settings.json", settings_file());

  ASSERT_TRUE(save_sync_settings(enabled("/r")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(settings_file())));
  EXPECT_EQ(fs::read_symlink(settings_file()), "dotfiles/settings.json");
  EXPECT_EQ(load_sync_settings(), enabled("/r"));
  EXPECT_TRUE(read_settings().contains(R"("token": "secret")"));
  EXPECT_EQ(fs::status(dotfiles / "settings.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(dotfiles)) beside.push_back(entry.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"settings.json"});
}

// A save killed mid-way leaves its temporary file; a later save removes
// those whose writer is gone, and no other file.
TEST_F(SyncSettingsTest, LaterSaveRemovesTemporaryFilesOfDeadWriters) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = fmt::format("settings.json.{}-4.tmp", gone);
  const std::string live = fmt::format("settings.json.{}-9.tmp", ::getppid());  // our parent: alive
  for (const auto& name : {dead, live, std::string("settings.json.x-1.tmp"), std::string("notes.tmp")}) {
    ASSERT_TRUE(platform::write_file(home_.path() / name, "half"));
  }
  ASSERT_TRUE(save_sync_settings(enabled()));
  auto left = stray_files();
  std::ranges::sort(left);
  std::vector<std::string> kept{"notes.tmp", "settings.json.x-1.tmp", live};
  std::ranges::sort(kept);
  EXPECT_EQ(left, kept);
}
#endif

TEST(SyncSettings, StateTextsRoundTripAndNothingElseParses) {
  struct Case {
    SyncState state;
    std::string_view text;
  };
  constexpr Case cases[] = {
      {SyncState::Unset, "unset"},           {SyncState::Enabled, "enabled"}, {SyncState::Declined, "declined"},
      {SyncState::RemindLater, "remind-later"}, {SyncState::Failing, "failing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sync_state_text(c.state), c.text);
    EXPECT_EQ(sync_state_from_text(c.text), c.state);
  }
  for (const std::string_view other : {"", "Enabled", "remind_later", "remindlater", " enabled", "enabled\n"}) {
    SCOPED_TRACE(text::debug_quote(other));
    EXPECT_EQ(sync_state_from_text(other), std::nullopt);
  }
}

TEST(SyncSettings, RetryPendingComparesBytesStrictly) {
  struct Case {
    std::optional<std::string> next_retry;
    std::string_view now;
    bool pending;
  };
  const Case cases[] = {
      {std::nullopt, "2026-05-27T09:30:00Z", false},
      {"2026-05-27T09:31:00Z", "2026-05-27T09:31:00Z", false},  // equal: the wait is over
      {"2026-05-27T09:31:00Z", "2026-05-27T09:30:59Z", true},
      {"2026-05-27T09:31:00Z", "2026-05-27T09:31:01Z", false},
      {"2026-05-27T09:31:00Z", "2026-05-27T09:31:00", true},     // a prefix sorts first
      {"2026-05-27T09:31:00", "2026-05-27T09:31:00Z", false},
      {"\x80", "a", true},  // bytes compare unsigned: 0x61 < 0x80
      {"a", "\x80", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote(c.next_retry.value_or("<absent>")) + " vs " + text::debug_quote(c.now));
    SyncSettings settings;
    settings.next_retry_after_ts = c.next_retry;
    EXPECT_EQ(settings.retry_pending(c.now), c.pending);
  }
}

}  // namespace
}  // namespace qel
