/*
 * Checks the JSON text written for a tracked agent and the reading of one project history entry.
 * The writing tests take the record from quill_on_host, change some fields and compare the text
 * exactly or by fragment, because key order and compactness belong to the format. Writing returns
 * either the text or an error message, and reading returns either an entry or nothing. The last
 * test joins both directions by writing an entry that was read.
 */
#include "common/types/agent_info.hpp"

#include <gtest/gtest.h>

namespace qel {

using detail::project_history_entry_from_json;
using detail::to_json_text;

namespace {

using Json = nlohmann::ordered_json;

// Times are plain text to this code: other cases pass "a" or " not checked " as a time and are
// accepted just the same.
constexpr std::string_view kWhen = "2025-01-02T03:04:05Z";

// Each call builds a new record with one machine and no project, so a test can change its copy
// freely. The designated initializers have to follow the order in which the fields are declared.
TrackedAgentInfo quill_on_host() {
  return TrackedAgentInfo{
      .agent_id = "quill",
      .last_started = std::string(kWhen),
      .last_machine_name = "HOST",
      .last_project_name = std::nullopt,
      .machine_history = {{.name = "HOST", .first_seen = std::string(kWhen), .last_seen = std::string(kWhen)}},
      .project_history = {},
  };
}

// An unset project name leaves its key out altogether instead of writing null, while an empty
// history is still written as [].
TEST(AgentInfo, WritesCompactObjectInFieldOrder) {
  const auto written = to_json_text(quill_on_host());
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written,
            R"({"agent_id":"quill","last_started":"2025-01-02T03:04:05Z","last_machine_name":"HOST",)"
            R"("machine_history":[{"name":"HOST","first_seen":"2025-01-02T03:04:05Z","last_seen":"2025-01-02T03:04:05Z"}],)"
            R"("project_history":[]})");
}

// Entries keep the order in which they were added, and an empty branch is written as "" rather
// than left out.
TEST(AgentInfo, ProjectNameStandsBetweenMachineNameAndHistories) {
  TrackedAgentInfo info = quill_on_host();
  info.machine_history.clear();
  info.last_project_name = "qel";
  info.project_history.push_back({.name = "qel", .branch = "", .first_seen = "a", .last_seen = "b"});
  info.project_history.push_back({.name = "tools", .branch = "main", .first_seen = "c", .last_seen = "d"});

  const auto written = to_json_text(info);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written,
            R"({"agent_id":"quill","last_started":"2025-01-02T03:04:05Z","last_machine_name":"HOST",)"
            R"("last_project_name":"qel","machine_history":[],)"
            R"("project_history":[{"name":"qel","branch":"","first_seen":"a","last_seen":"b"},)"
            R"({"name":"tools","branch":"main","first_seen":"c","last_seen":"d"}]})");
}

TEST(AgentInfo, WritesNonAsciiRawAndEscapesWhatJsonRequires) {
  TrackedAgentInfo info = quill_on_host();
  info.machine_history.clear();
  info.last_machine_name = "B\u00fcro-\u2603";
  info.last_project_name = "say \"hi\"\\\n\t\x01";

  const auto written = to_json_text(info);
  ASSERT_TRUE(written) << written.error();
  EXPECT_NE(written->find(R"("last_machine_name":"B)" "\u00fcro-\u2603" R"(")"), std::string::npos) << *written;
  EXPECT_NE(written->find(R"("last_project_name":"say \"hi\"\\\n\t\u0001")"), std::string::npos) << *written;
  EXPECT_EQ(written->find('\n'), std::string::npos);
  // Parsing the text again shows that the escapes stand for the original characters.
  EXPECT_EQ(Json::parse(*written)["last_project_name"], *info.last_project_name);
}

TEST(AgentInfo, TextThatIsNotUtf8IsAnErrorValue) {
  struct Case {
    const char* where;
    void (*spoil)(TrackedAgentInfo&);
  };
  // Each case breaks UTF-8 in another field: 0xff and 0xfe occur in no valid text, 0xc3 lacks the
  // byte that must follow it, and ed a0 80 would encode the surrogate U+D800. The histories are
  // included to show that nested text is checked too.
  const Case cases[] = {
      {"agent_id", [](TrackedAgentInfo& info) { info.agent_id = "qu\xffill"; }},
      {"last_project_name", [](TrackedAgentInfo& info) { info.last_project_name = "\xc3"; }},
      {"machine_history", [](TrackedAgentInfo& info) { info.machine_history[0].last_seen = "\xed\xa0\x80"; }},
      {"project_history",
       [](TrackedAgentInfo& info) { info.project_history.push_back({.name = "p", .branch = "b\xfe", .first_seen = "", .last_seen = ""}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // A new record for each case keeps one spoiled field from causing the next case's error. The
    // machine_history case relies on the one entry this record has.
    TrackedAgentInfo info = quill_on_host();
    c.spoil(info);
    const auto written = to_json_text(info);
    ASSERT_FALSE(written) << *written;
    EXPECT_FALSE(written.error().empty());
  }
}

TEST(AgentInfo, ReadsProjectHistoryEntryOnlyWithFourStrings) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<ProjectHistoryEntry> expected;
  };
  const auto entry = [](const char* name, const char* branch, const char* first, const char* last) {
    return std::optional<ProjectHistoryEntry>(ProjectHistoryEntry{name, branch, first, last});
  };
  const auto full = entry("qel", "main", "2025-01-01T00:00:00Z", " not checked ");
  // All four keys must be present with string values, and their names are case-sensitive: "Branch"
  // does not stand in for "branch", and "Name" is ignored as an extra key. The strings themselves
  // are not checked, so empty ones pass.
  const std::vector<Case> cases = {
      {"exact", R"({"name":"qel","branch":"main","first_seen":"2025-01-01T00:00:00Z","last_seen":" not checked "})",
       full},
      {"extra keys ignored",
       R"({"count":3,"name":"qel","Name":7,"branch":"main","first_seen":"2025-01-01T00:00:00Z","last_seen":" not checked ","x":null})",
       full},
      {"empty branch", R"({"name":"qel","branch":"","first_seen":"a","last_seen":"b"})",
       entry("qel", "", "a", "b")},
      {"missing branch", R"({"name":"qel","first_seen":"a","last_seen":"b"})", std::nullopt},
      {"key in other case", R"({"name":"qel","Branch":"main","first_seen":"a","last_seen":"b"})", std::nullopt},
      {"number first_seen", R"({"name":"qel","branch":"main","first_seen":20250101,"last_seen":"b"})", std::nullopt},
      {"null last_seen", R"({"name":"qel","branch":"main","first_seen":"a","last_seen":null})", std::nullopt},
      {"array name", R"({"name":["qel"],"branch":"main","first_seen":"a","last_seen":"b"})", std::nullopt},
      {"empty object", R"({})", std::nullopt},
      {"array", R"(["qel","main","a","b"])", std::nullopt},
      {"string", R"("qel")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Json::parse throws on malformed text, so every case is valid JSON and only its shape decides
    // the result.
    EXPECT_EQ(project_history_entry_from_json(Json::parse(c.json)), c.expected);
  }
}

TEST(AgentInfo, ReadEntryWrittenAgainKeepsOnlyKnownFields) {
  const auto entry = project_history_entry_from_json(
      Json::parse(R"({"last_seen":"d","count":2,"first_seen":"c","branch":"b","name":"n"})"));
  ASSERT_TRUE(entry);
  TrackedAgentInfo info = quill_on_host();
  info.project_history.push_back(*entry);
  const auto written = to_json_text(info);
  ASSERT_TRUE(written) << written.error();
  // The input had its keys in reverse and an extra "count"; the output has the fixed order and no
  // count. The fragment runs to the closing brace, which shows that project_history is the last
  // key.
  EXPECT_NE(written->find(R"("project_history":[{"name":"n","branch":"b","first_seen":"c","last_seen":"d"}]})"),
            std::string::npos)
      << *written;
}

}  // namespace
}  // namespace qel
