// Agent info seeding from the older per-agent record, in a private home.
#include "common/tracked/seeding.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/platform/timestamp.hpp"
#include "common/tracked_home.hpp"

namespace qel {

using detail::legacy_info_path;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using qel::testing::ScopedEnv;
using qel::testing::StderrCapture;

constexpr std::string_view kId = "quill";
constexpr std::string_view kMachine = "BOX-7";

class Seeding : public qel::testing::TrackedHomeTest {
 protected:
  void SetUp() override {
    TrackedHomeTest::SetUp();
    if (IsSkipped()) return;
    computer_.emplace("COMPUTERNAME", platform::path_from_text(kMachine).native());
  }

  // The agent's worktree directory, which is all seeding needs of it.
  static fs::path make_worktree_dir() {
    const fs::path dir = agent_worktree_dir(kId);
    fs::create_directories(dir);
    return dir;
  }

  // Writes the older record with the given bytes and modification time.
  static void write_older(std::string_view bytes, sys_time<nanoseconds> modified) {
    const fs::path older = legacy_info_path(kId);
    fs::create_directories(older.parent_path());
    std::ofstream(older, std::ios::binary) << bytes;
    fs::last_write_time(older, file_clock::from_sys(modified));
  }

  static std::string read(const fs::path& path) {
    const auto bytes = platform::read_file(path);
    EXPECT_TRUE(bytes) << path << ": " << bytes.error().message();
    return bytes.value_or("");
  }

 private:
  std::optional<ScopedEnv> computer_;
};

// The whole record as the seeding writes it for kId on kMachine.
std::string expected_record(std::string_view seeded_at, std::optional<std::string_view> project,
                            std::string_view history) {
  return fmt::format(R"({{"agent_id":"{0}","last_started":"{1}","last_machine_name":"{2}",{3})"
                     R"("machine_history":[{{"name":"{2}","first_seen":"{1}","last_seen":"{1}"}}],)"
                     R"("project_history":{4}}})",
                     kId, seeded_at, kMachine,
                     project ? fmt::format(R"("last_project_name":"{}",)", *project) : std::string(), history);
}

TEST_F(Seeding, WithoutAnOlderRecordTheSeedTimeIsNow) {
  const fs::path worktree = make_worktree_dir();
  const std::string before = platform::now_rfc3339();
  EXPECT_TRUE(seed_agent_info_from_legacy(kId));
  const std::string after = platform::now_rfc3339();

  const std::string written = read(worktree / "info.json");
  const auto record = nlohmann::ordered_json::parse(written, nullptr, false);
  ASSERT_TRUE(record.is_object()) << written;
  ASSERT_TRUE(record.contains("last_started")) << written;
  const std::string seeded_at = record["last_started"].get<std::string>();
  // Timestamp texts of one width: byte order is time order.
  EXPECT_LE(before, seeded_at);
  EXPECT_LE(seeded_at, after);
  EXPECT_EQ(written, expected_record(seeded_at, std::nullopt, "[]"));
  EXPECT_FALSE(fs::exists(worktree / "info.json.tmp"));

  // Looking for the older record makes the owlery area, not the agent's part of it.
  EXPECT_TRUE(fs::is_directory(home() / "owlery"));
  EXPECT_FALSE(fs::exists(home() / "owlery" / kId));
}

TEST_F(Seeding, OlderRecordGivesProjectHistoryAndSeedTime) {
  // Modified at 03:04:05.9: the seed time keeps the whole second only.
  const auto modified = sys_days{2025y / 1 / 2} + 3h + 4min + 5s + 900ms;
  constexpr std::string_view kT = "2025-01-02T03:04:05Z";
  const std::string deep =
      R"({"project_history":["alpha"],"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  struct Case {
    const char* name;
    std::string_view older;
    std::optional<std::string_view> project;
    std::string_view history;
  };
  const Case cases[] = {
      {"strings", R"({"project_history":["alpha","beta"]})", "alpha",
       R"([{"name":"alpha","branch":"","first_seen":"2025-01-02T03:04:05Z","last_seen":"2025-01-02T03:04:05Z"},)"
       R"({"name":"beta","branch":"","first_seen":"2025-01-02T03:04:05Z","last_seen":"2025-01-02T03:04:05Z"}])"},
      {"mixed elements keep their order, others are dropped",
       R"({"agent_id":"someone-else","last_project_name":"zzz","project_history":[7,"alpha",null,true,["x"],)"
       R"({"name":"qel","branch":"main","first_seen":"2024-05-01T00:00:00Z",)"
       R"("last_seen":"2024-06-01T00:00:00Z","count":3},)"
       R"({"name":"no-branch","first_seen":"a","last_seen":"b"},)"
       R"({"name":"numeric","branch":"","first_seen":1,"last_seen":"b"},)"
       R"({"name":"tools","branch":"","first_seen":"c","last_seen":"d"},"beta"]})",
       "alpha",
       R"([{"name":"alpha","branch":"","first_seen":"2025-01-02T03:04:05Z","last_seen":"2025-01-02T03:04:05Z"},)"
       R"({"name":"qel","branch":"main","first_seen":"2024-05-01T00:00:00Z","last_seen":"2024-06-01T00:00:00Z"},)"
       R"({"name":"tools","branch":"","first_seen":"c","last_seen":"d"},)"
       R"({"name":"beta","branch":"","first_seen":"2025-01-02T03:04:05Z","last_seen":"2025-01-02T03:04:05Z"}])"},
      {"an object first names the project",
       R"({"project_history":[{"last_seen":"d","first_seen":"c","branch":"dev","name":"qel"},"alpha"]})", "qel",
       R"([{"name":"qel","branch":"dev","first_seen":"c","last_seen":"d"},)"
       R"({"name":"alpha","branch":"","first_seen":"2025-01-02T03:04:05Z","last_seen":"2025-01-02T03:04:05Z"}])"},
      {"non-ASCII name", "{\"project_history\":[\"caf\xc3\xa9\"]}", "caf\xc3\xa9",
       "[{\"name\":\"caf\xc3\xa9\",\"branch\":\"\",\"first_seen\":\"2025-01-02T03:04:05Z\","
       "\"last_seen\":\"2025-01-02T03:04:05Z\"}]"},
      {"empty history", R"({"project_history":[]})", std::nullopt, "[]"},
      {"no history member", R"({"last_project_name":"qel"})", std::nullopt, "[]"},
      {"history not an array", R"({"project_history":"alpha"})", std::nullopt, "[]"},
      {"array", R"(["alpha"])", std::nullopt, "[]"},
      {"null", "null", std::nullopt, "[]"},
      {"invalid JSON", R"({"project_history":["alpha"])", std::nullopt, "[]"},
      {"invalid UTF-8", "{\"project_history\":[\"alpha\"],\"x\":\"\xff\"}", std::nullopt, "[]"},
      {"empty file", "", std::nullopt, "[]"},
      {"text after a NUL byte", std::string_view("{\"project_history\":[\"alpha\"]}\0junk", 34), std::nullopt, "[]"},
      // Nesting a recursive reader could not hold is no JSON, and stops nothing.
      {"nested a hundred thousand deep", deep, std::nullopt, "[]"},
  };
  const fs::path worktree = make_worktree_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(worktree / "info.json");
    write_older(c.older, modified);
    EXPECT_TRUE(seed_agent_info_from_legacy(kId));
    EXPECT_EQ(read(worktree / "info.json"), expected_record(kT, c.project, c.history));
    // The older record is only read.
    EXPECT_EQ(read(legacy_info_path(kId)), c.older);
  }
}

TEST_F(Seeding, SeedTimeDropsTheFractionOfASecond) {
  struct Case {
    const char* name;
    sys_time<nanoseconds> modified;
    std::string_view seeded_at;
  };
  const Case cases[] = {
      {"whole second", sys_days{2025y / 1 / 2} + 3h + 4min + 5s, "2025-01-02T03:04:05Z"},
      {"point nine", sys_days{2026y / 5 / 27} + 10h + 15min + 30s + 900ms, "2026-05-27T10:15:30Z"},
      {"last nanosecond of a year", sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 999999999ns,
       "1999-12-31T23:59:59Z"},
  };
  const fs::path worktree = make_worktree_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(worktree / "info.json");
    write_older(R"({"project_history":["p"]})", c.modified);
    EXPECT_TRUE(seed_agent_info_from_legacy(kId));
    EXPECT_EQ(read(worktree / "info.json"),
              expected_record(c.seeded_at, "p",
                              fmt::format(R"([{{"name":"p","branch":"","first_seen":"{0}","last_seen":"{0}"}}])",
                                          c.seeded_at)));
  }
}

TEST_F(Seeding, ExistingRecordIsNeverRewritten) {
  const fs::path worktree = make_worktree_dir();
  write_older(R"({"project_history":["alpha"]})", system_clock::now());
  for (std::string_view existing : {std::string_view(""), std::string_view("not json {"),
                                    std::string_view(R"({"agent_id":"quill"})"), std::string_view("\xff\xfe")}) {
    SCOPED_TRACE(existing);
    std::ofstream(worktree / "info.json", std::ios::binary) << existing;
    EXPECT_FALSE(seed_agent_info_from_legacy(kId));
    EXPECT_EQ(read(worktree / "info.json"), existing);
    EXPECT_FALSE(fs::exists(worktree / "info.json.tmp"));
  }
}

TEST_F(Seeding, MissingWorktreeDirectoryWritesNothing) {
  write_older(R"({"project_history":["alpha"]})", system_clock::now());
  EXPECT_FALSE(seed_agent_info_from_legacy(kId));
  EXPECT_FALSE(fs::exists(agent_worktree_dir(kId)));
}

// An id is checked before any path is built from it: otherwise "../.." in
// it leads the record (and the older record read) outside the home.
TEST_F(Seeding, TextThatIsNotAnIdBuildsNoPath) {
  const fs::path outside = scratch() / "outside" / "seeded";
  fs::create_directories(outside);
  make_worktree_dir();
  constexpr std::string_view kNotIds[] = {"../../../../outside/seeded", "../quill", "quill/..", "..", ".", "",
                                          "a b", "quill/../../../../../outside/seeded"};
  for (std::string_view id : kNotIds) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(seed_agent_info_from_legacy(id));
    EXPECT_FALSE(fs::exists(outside / "info.json"));
    EXPECT_FALSE(fs::exists(agent_worktree_dir(kId) / "info.json"));
    EXPECT_FALSE(fs::exists(agent_worktree_dir(kId).parent_path() / "info.json"));
  }
}

// A symbolic link, or false when this system makes none (Wine; Windows
// without the privilege).
bool make_link(const fs::path& target, const fs::path& at) {
  std::error_code error;
  fs::create_symlink(target, at, error);
  return !error;
}

// Links in the worktree are never written through: the record's place is
// refused with a warning, and a link where the temporary file goes is
// removed, never followed.
TEST_F(Seeding, NeverWritesThroughALinkInTheWorktree) {
  const fs::path worktree = make_worktree_dir();
  const fs::path outside = scratch() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    std::string_view at;                       // the link in the worktree
    std::string_view target;                   // in `outside`
    std::optional<std::string_view> content;  // of the target; none: dangling
    bool written;
  };
  const Case cases[] = {
      {"dangling record link", "info.json", "made.json", std::nullopt, false},
      {"record link to a file", "info.json", "kept.json", "outside text\n", false},
      {"dangling temporary link", "info.json.tmp", "made-tmp.json", std::nullopt, true},
      {"temporary link to a file", "info.json.tmp", "kept-tmp.json", "outside text\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(worktree / "info.json");
    fs::remove(worktree / "info.json.tmp");
    const fs::path target = outside / c.target;
    if (c.content) std::ofstream(target, std::ios::binary) << *c.content;
    if (!make_link(target, worktree / c.at)) GTEST_SKIP() << "this system makes no symbolic links";

    StderrCapture stderr_capture;
    EXPECT_EQ(seed_agent_info_from_legacy(kId), c.written);
    const std::string err = stderr_capture.take();
    if (c.content) {
      EXPECT_EQ(read(target), *c.content);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
    if (c.written) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(fs::symlink_status(worktree / "info.json").type(), fs::file_type::regular);
      EXPECT_TRUE(read(worktree / "info.json").starts_with(R"({"agent_id":"quill",)"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(worktree / "info.json.tmp")));
    } else {
      EXPECT_EQ(err, fmt::format("WARNING: cannot write agent info record {}: it is a symbolic link; remove the "
                                 "link and open the store again to write the record\n",
                                 platform::path_text(worktree / "info.json")));
      EXPECT_TRUE(fs::is_symlink(worktree / "info.json"));
      EXPECT_EQ(fs::read_symlink(worktree / "info.json"), target);
    }
  }
}

// The older record is read only as a regular file inside the home: text
// reached through a link would be committed and pushed.
TEST_F(Seeding, OlderRecordBehindALinkIsNotRead) {
  const fs::path worktree = make_worktree_dir();
  const fs::path outside = scratch() / "outside";
  fs::create_directories(outside / "agent");
  const std::string secret = R"({"project_history":["secret-project"]})";
  std::ofstream(outside / "info.json", std::ios::binary) << secret;
  std::ofstream(outside / "agent" / "info.json", std::ios::binary) << secret;
  for (const fs::path& file : {outside / "info.json", outside / "agent" / "info.json"}) {
    fs::last_write_time(file, file_clock::from_sys(sys_time<nanoseconds>(sys_days{2020y / 1 / 1})));
  }
  const fs::path older = legacy_info_path(kId);
  struct Case {
    const char* name;
    fs::path link_at;
    fs::path target;
  };
  const Case cases[] = {
      {"record is a link", older, outside / "info.json"},
      {"agent directory is a link", older.parent_path(), outside / "agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(worktree / "info.json");
    fs::remove_all(older.parent_path());
    fs::create_directories(c.link_at.parent_path());
    if (!make_link(c.target, c.link_at)) GTEST_SKIP() << "this system makes no symbolic links";

    StderrCapture stderr_capture;
    const std::string before = platform::now_rfc3339();
    EXPECT_TRUE(seed_agent_info_from_legacy(kId));
    const std::string err = stderr_capture.take();
    const std::string written = read(worktree / "info.json");
    EXPECT_FALSE(written.contains("secret")) << written;
    const auto record = nlohmann::ordered_json::parse(written, nullptr, false);
    ASSERT_TRUE(record.is_object()) << written;
    EXPECT_EQ(written, expected_record(record.value("last_started", ""), std::nullopt, "[]"));
    EXPECT_LE(before, record.value("last_started", ""));  // not the outside file's time
    EXPECT_EQ(err, fmt::format("WARNING: skipping legacy record {}: not a regular file inside the home (a link, or "
                               "not a file); the agent's project history is not imported\n",
                               platform::path_text(older)));
    EXPECT_EQ(read(outside / "info.json"), secret);
    fs::remove(c.link_at);
  }
}

}  // namespace
}  // namespace qel
