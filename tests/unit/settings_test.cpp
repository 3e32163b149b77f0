#include "common/owlery/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
#include "common/tracked_home.hpp"
#include "support/temp_dir.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#include <sys/stat.h>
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

TEST_F(SyncSettingsTest, LoadTakesTheDefaultOfEachBadMemberAndIgnoresUnknownOnes) {
  SyncSettings at_max = enabled();
  at_max.consecutive_failures = 4294967295u;
  at_max.recovered_aborts = 0;
  SyncSettings only_url;
  only_url.remote_url = "/r";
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
      // A bad member takes its own default; the others keep their values.
      {R"({"sync":{"state":"Enabled","remote_url":"/r"}})", only_url},
      {R"({"sync":{"state":"paused","remote_url":"/r"}})", only_url},
      {R"({"sync":{"state":null,"remote_url":"/r"}})", only_url},
      {R"({"sync":{"state":1,"remote_url":"/r"}})", only_url},
      {R"({"sync":{"state":"enabled","remote_url":5}})", enabled()},
      {R"({"sync":{"state":"enabled","next_retry_after_ts":false}})", enabled()},
      {R"({"sync":{"state":"enabled","last_failure_reason":["x"]}})", enabled()},
      {R"({"sync":{"state":"enabled","consecutive_failures":-1}})", enabled()},
      {R"({"sync":{"state":"enabled","consecutive_failures":4294967296}})", enabled()},
      {R"({"sync":{"state":"enabled","consecutive_failures":18446744073709551616}})", enabled()},
      {R"({"sync":{"state":"enabled","consecutive_failures":2.5}})", enabled()},
      {R"({"sync":{"state":"enabled","consecutive_failures":3.0}})", enabled()},
      {R"({"sync":{"state":"enabled","consecutive_failures":1e2}})", enabled()},
      {R"({"sync":{"state":"enabled","recovered_aborts":"3"}})", enabled()},
      {R"({"sync":{"state":"enabled","recovered_aborts":null}})", enabled()},
      {R"({"sync":{"state":"enabled","recovered_aborts":true}})", enabled()},
      {R"({"sync":{"state":"enabled","consecutive_failures":4294967295,"recovered_aborts":0}})", at_max},
  };
  testing::StderrCapture warnings;  // bad members are named on standard error; checked elsewhere
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote(c.file));
    write_settings(c.file);
    EXPECT_EQ(load_sync_settings(), c.expected);
  }
}

// One field of the wrong type, by hand or by another version, costs that
// field alone: the record keeps the rest (sync stays on, the remote stays
// set), and one warning names the field, the file and what it is taken as.
// Loading again, as every step of a commit does, does not repeat it.
TEST_F(SyncSettingsTest, BadMemberTakesItsDefaultAndIsNamedOnce) {
  SyncSettings kept = enabled("https://example.org/agents.git");
  kept.recovered_aborts = 3;
  kept.last_failure_reason = "timeout";
  const auto with = [&](auto change) {
    SyncSettings settings = kept;
    change(settings);
    return settings;
  };
  struct Case {
    std::string_view member;  // the bad one, written in place
    SyncSettings expected;
    std::string_view warned;  // the member named, or empty
    std::string_view taken_as;
  };
  const Case cases[] = {
      {R"("consecutive_failures":"2")", kept, "consecutive_failures", "taken as 0"},
      {R"("consecutive_failures":-3)", kept, "consecutive_failures", "taken as 0"},
      {R"("consecutive_failures":7)", with([](SyncSettings& s) { s.consecutive_failures = 7; }), "", ""},
      {R"("next_retry_after_ts":12345)", kept, "next_retry_after_ts", "taken as absent"},
      {R"("next_retry_after_ts":"2026-05-27T09:36:00Z")",
       with([](SyncSettings& s) { s.next_retry_after_ts = "2026-05-27T09:36:00Z"; }), "", ""},
      {R"("acked_ts":{"when":1})", kept, "acked_ts", "taken as absent"},
      {R"("colour":"blue")", kept, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    write_settings(fmt::format(R"({{"sync":{{"state":"enabled","remote_url":"https://example.org/agents.git",{},)"
                               R"("recovered_aborts":3,"last_failure_reason":"timeout"}}}})",
                               c.member));
    testing::StderrCapture capture;
    EXPECT_EQ(load_sync_settings(), c.expected);
    EXPECT_EQ(load_sync_settings(), c.expected);
    const std::string err = capture.take();
    if (c.warned.empty()) {
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with(fmt::format("WARNING: cannot read \"{}\" of the sync settings in ", c.warned))) << err;
    EXPECT_TRUE(err.contains(git_path_text(settings_file()))) << err;
    EXPECT_TRUE(err.contains(c.taken_as)) << err;
  }

  // A state that is none of the five says which ones it may be.
  write_settings(R"({"sync":{"state":"on","remote_url":"/r"}})");
  testing::StderrCapture capture;
  SyncSettings url_only;
  url_only.remote_url = "/r";
  EXPECT_EQ(load_sync_settings(), url_only);
  EXPECT_EQ(capture.take(),
            fmt::format(R"(WARNING: cannot read "state" of the sync settings in {}: "on" is not one of "unset", )"
                        R"("enabled", "declined", "remind-later", "failing"; it is taken as "unset" until it is )"
                        "corrected there or the sync settings are next changed\n",
                        git_path_text(settings_file())));
}

// A "sync" member that is no object at all says so; null is the spelled-out
// "nothing here" and says nothing.
TEST_F(SyncSettingsTest, SyncMemberThatIsNoObjectIsNamed) {
  struct Case {
    std::string_view file;
    std::string_view shown;  // empty: no warning
  };
  constexpr Case cases[] = {
      {R"({"sync":"enabled"})", R"(member "sync" is "enabled", not an object)"},
      {R"({"sync":[1]})", R"(member "sync" is an array, not an object)"},
      {R"({"sync":null})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_settings(c.file);
    testing::StderrCapture capture;
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    const std::string err = capture.take();
    if (c.shown.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.starts_with("WARNING: cannot read the sync settings in ")) << err;
      EXPECT_TRUE(err.contains(c.shown)) << err;
    }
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
  // "extra" is another version's or feature's: it stays, after the ten.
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
    "next_retry_after_ts": null,
    "extra": 1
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

#ifdef QEL_HAVE_RLIMIT_FSIZE
// A damaged file whose copy cannot be written is not replaced: the save
// fails and leaves it.  (The limit lets the small new file through but not
// the copy of the large damaged one.)
TEST_F(SyncSettingsTest, DamagedFileThatCannotBeCopiedIsLeftAsItIs) {
  const std::string damaged = R"({"notes":")" + std::string(4000, 'x') + R"(",})";
  write_settings(damaged);
  std::expected<void, std::error_code> saved;
  std::string err;
  {
    testing::StderrCapture capture;
    FileSizeLimit limit(1024);
    ASSERT_TRUE(limit.ok());
    saved = save_sync_settings(enabled("/r"));
    err = capture.take();
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), std::error_code(EFBIG, std::system_category()));
  EXPECT_EQ(read_settings(), damaged);
  EXPECT_EQ(stray_files(), std::vector<std::string>{});
  EXPECT_EQ(err, "");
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

// Members of "sync" that are none of the ten belong to another version or
// feature: every save keeps them, in their order, after the ten, whether it
// comes from a plain save or from a change of the stored record.
TEST_F(SyncSettingsTest, UnknownSyncMembersSurviveEverySave) {
  constexpr std::string_view kBefore =
      R"({"sync":{"paused_until":"2027-01-01","state":"enabled","hosts":["a",{"b":1e400}],"Remote_URL":"/x"}})";
  const auto saves = {
      +[] { return save_sync_settings(enabled("/r")); },
      +[] { return update_sync_settings([](SyncSettings& s) { s.remote_url = "/r"; }); },
  };
  for (const auto save : saves) {
    write_settings(kBefore);
    ASSERT_TRUE(save());
    EXPECT_EQ(read_settings(), R"({
  "sync": {
    "state": "enabled",
    "remote_url": "/r",
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null,
    "paused_until": "2027-01-01",
    "hosts": [
      "a",
      {
        "b": 1e400
      }
    ],
    "Remote_URL": "/x"
  }
})");
    EXPECT_EQ(load_sync_settings(), enabled("/r"));
  }
}

// A document is JSON when its grammar says so: an escape of half a surrogate
// pair, as Python writes for a name it could not decode, is such a document.
// It is read (sync stays on) and every such escape is written back as it was.
TEST_F(SyncSettingsTest, LoneSurrogateEscapesAreReadAndKept) {
  struct Case {
    std::string_view file;
    SyncSettings expected;
    std::string_view kept;  // in the saved file
  };
  const Case cases[] = {
      {R"({"recent":["caf\udce9.txt"],"sync":{"state":"enabled"}})", enabled(), R"("caf\udce9.txt")"},
      {R"({"sync":{"state":"enabled"},"caf\udce9":{"x\ud800":"\udc00\ud800"}})", enabled(),
       R"("caf\udce9": {
    "x\ud800": "\udc00\ud800")"},
      {R"({"sync":{"state":"enabled","remote_url":"/srv/caf\udce9.git"}})", enabled("/srv/caf\xED\xB3\xA9.git"),
       R"("remote_url": "/srv/caf\udce9.git")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_settings(c.file);
    const SyncSettings loaded = load_sync_settings();
    EXPECT_EQ(loaded, c.expected);
    ASSERT_TRUE(save_sync_settings(loaded));
    EXPECT_TRUE(read_settings().contains(c.kept)) << read_settings();
    EXPECT_EQ(load_sync_settings(), c.expected);
    EXPECT_EQ(stray_files(), std::vector<std::string>{});
  }
}

// The copies of replaced files beside settings.json, name and content.
std::vector<std::pair<std::string, std::string>> damaged_copies(const std::filesystem::path& home) {
  std::vector<std::pair<std::string, std::string>> copies;
  for (const auto& entry : std::filesystem::directory_iterator(home)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("settings.json.damaged-")) {
      copies.emplace_back(name, platform::read_file(entry.path()).value_or("<unreadable>"));
    }
  }
  std::ranges::sort(copies);
  return copies;
}

// A file that is not a JSON object (a hand edit that left a trailing comma,
// say) is replaced by the next save; what it held is first copied beside it,
// once, and one warning names the copy.  Nothing is copied when there is
// nothing to lose.
TEST_F(SyncSettingsTest, FileThatIsNoObjectIsCopiedOnceBeforeItIsReplaced) {
  const std::string deep = "[" + std::string(600, '[') + std::string(600, ']') + "]";
  struct Case {
    std::string_view file;
    bool copied;
  };
  const Case cases[] = {
      {R"({"theme":"dark","sync":{"state":"enabled"},})", true},
      {"{\n  \"recent\": [\"a\", \"b\",],\n  \"sync\": {}\n}", true},
      {"not json", true},
      {"[1,2]", true},
      {"\"text\"", true},
      {std::string_view("{\"a\":1}\0tail", 12), true},
      {deep, true},
      {"", false},
      {" \n\t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote(c.file.substr(0, 40)));
    for (const auto& [name, content] : damaged_copies(home_.path())) std::filesystem::remove(home_.path() / name);
    write_settings(c.file);
    testing::StderrCapture capture;
    ASSERT_TRUE(save_sync_settings(enabled("/r")));
    ASSERT_TRUE(save_sync_settings(enabled("/r")));  // the file is JSON now: nothing more to keep
    const std::string err = capture.take();
    EXPECT_EQ(load_sync_settings(), enabled("/r"));
    const auto copies = damaged_copies(home_.path());
    if (!c.copied) {
      EXPECT_TRUE(copies.empty());
      EXPECT_EQ(err, "");
      continue;
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].second, c.file);
    EXPECT_EQ(err, fmt::format("WARNING: {} is not a JSON object and is replaced by the sync settings; what it held "
                               "is kept in {} (copy back from there what you need)\n",
                               git_path_text(settings_file()), git_path_text(home_.path() / copies[0].first)));
  }
}

// A save that failed after its copy was made leaves the copy; the next one
// finds it and makes no second copy of the same bytes.  Copies of other
// bytes are left alone, and a name taken in the same second gets a number.
TEST_F(SyncSettingsTest, DamagedFileIsCopiedOnlyOnceAcrossSaves) {
  const std::string damaged = R"({"theme":"dark",})";
  ASSERT_TRUE(platform::write_file(home_.path() / "settings.json.damaged-20260101T000000Z", damaged));
  ASSERT_TRUE(platform::write_file(home_.path() / "settings.json.damaged-20250101T000000Z", "other bytes"));
  write_settings(damaged);
  testing::StderrCapture capture;
  ASSERT_TRUE(save_sync_settings(enabled()));
  EXPECT_TRUE(capture.take().contains("settings.json.damaged-20260101T000000Z")) << "the existing copy is named";
  EXPECT_EQ(damaged_copies(home_.path()).size(), 2u);

  // Two different damaged files in one second: two copies.
  for (const std::string_view file : {"first,", "second,"}) {
    write_settings(file);
    testing::StderrCapture quiet;
    ASSERT_TRUE(save_sync_settings(enabled()));
  }
  std::vector<std::string> contents;
  for (const auto& [name, content] : damaged_copies(home_.path())) contents.push_back(content);
  std::vector<std::string> expected{damaged, "first,", "other bytes", "second,"};
  std::ranges::sort(contents);
  std::ranges::sort(expected);
  EXPECT_EQ(contents, expected);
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

// A new settings.json that will hold a password in its remote URL is
// readable by its owner only; any file that exists keeps its mode, and one
// without a password is made as any other file.
TEST_F(SyncSettingsTest, NewFileWithAPasswordIsReadableByItsOwnerOnly) {
  namespace fs = std::filesystem;
  constexpr auto kUnset = static_cast<fs::perms>(-1);
  struct Case {
    fs::perms before;  // kUnset: no file yet
    std::string_view url;
    fs::perms after;
  };
  constexpr auto r = fs::perms::owner_read, w = fs::perms::owner_write, gr = fs::perms::group_read,
                 orr = fs::perms::others_read;
  const Case cases[] = {
      {kUnset, "https://agent:s3cret@example.org/agents.git", r | w},
      {kUnset, "https://agent:@example.org/agents.git", r | w},
      {kUnset, "ssh://git:pw@example.org:2222/agents.git", r | w},
      {kUnset, "https://agent@example.org/agents.git", r | w | gr | orr},
      {kUnset, "https://example.org/a:b@c/agents.git", r | w | gr | orr},
      {kUnset, "/srv/git/agents.git", r | w | gr | orr},
      {r | w | gr, "https://agent:s3cret@example.org/agents.git", r | w | gr},
      {r | w | gr | orr, "https://agent:s3cret@example.org/agents.git", r | w | gr | orr},
      {r | w, "/srv/git/agents.git", r | w},
  };
  const mode_t umask_before = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    fs::remove(settings_file());
    if (c.before != kUnset) {
      write_settings("{}");
      fs::permissions(settings_file(), c.before);
    }
    ASSERT_TRUE(save_sync_settings(enabled(c.url)));
    EXPECT_EQ(fs::status(settings_file()).permissions() & fs::perms::all, c.after);
    EXPECT_EQ(load_sync_settings(), enabled(c.url));
  }
  ::umask(umask_before);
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
