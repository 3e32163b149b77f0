// A sync report as one line of JSON, the journal's form, and back.
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/types/json_text.hpp"
#include "qel/sync_report.hpp"

namespace qel {
namespace {

using Json = nlohmann::ordered_json;

// Both directions use this table: sync_ran_text searches it by value, sync_report_from_json by
// text. A SyncRan value without a row here would be written as "off" and read back as Off.
constexpr std::array<std::pair<SyncRan, std::string_view>, 4> kRanTexts{{
    {SyncRan::Ran, "ran"},
    {SyncRan::Off, "off"},
    {SyncRan::Failing, "failing"},
    {SyncRan::BackingOff, "backing-off"},
}};

// A step that did not run becomes null, not an object with ok false, so that step_from can tell it
// from a step that failed.
Json step_json(const std::optional<SyncStep>& step) {
  if (!step) return nullptr;
  return Json{{"ok", step->ok}, {"git", step->git_text}};
}

// Null gives no step, while an object lacking "ok" reads as a failed one. A key that is there with
// the wrong type throws, which sync_report_from_json catches.
std::optional<SyncStep> step_from(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  return SyncStep{value.value("ok", false), value.value("git", std::string())};
}

}  // namespace

std::string_view sync_ran_text(SyncRan ran) {
  for (const auto& [value, text] : kRanTexts) {
    if (value == ran) return text;
  }
  return "off";
}

// Dumped without indentation, and a line break inside git's text is escaped as \n, so a report
// always fills exactly one line of the journal.
std::string sync_report_json(const SyncReport& report) {
  Json stashed = Json::array();
  // Each inner pair starts with a string, so the library builds an object from the braces, not an
  // array of arrays.
  for (const StashedPath& path : report.stashed) stashed.push_back({{"path", path.path}, {"untracked", path.untracked}});
  Json replaced = Json::array();
  for (const ReplacedPath& path : report.replaced) {
    replaced.push_back({{"path", path.path},
                        {"remote_commit", path.remote_commit},
                        {"removed", path.removed},
                        {"remote_removed", path.remote_removed}});
  }
  const Json line{
      {"agent", report.agent},
      {"at", report.at},
      {"ran", sync_ran_text(report.ran)},
      {"retry_after", report.retry_after},
      {"stash_commit", report.stash_commit},
      {"stashed", std::move(stashed)},
      {"replaced", std::move(replaced)},
      {"stash", step_json(report.stash)},
      {"put_back", step_json(report.put_back)},
      {"fetch", step_json(report.fetch)},
      {"rebase", step_json(report.rebase)},
      {"push", step_json(report.push)},
      {"push_attempts", report.push_attempts},
      {"push_race_lost", report.push_race_lost},
      {"pushed", report.pushed},
      {"in_sync", report.in_sync},
  };
  // Invalid UTF-8 from git's text is replaced rather than thrown over.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<SyncReport> sync_report_from_json(std::string_view line) {
  const Json value = detail::parse_json_document(line);
  // Valid JSON such as 42 or [] is no report either.
  if (!value.is_object()) return std::nullopt;
  try {
    SyncReport report;
    // The agent, the time and the outcome are required: at() throws when one is missing, and the
    // whole line is dropped. The other top-level keys fall back to a default.
    report.agent = value.at("agent").get<std::string>();
    report.at = value.at("at").get<std::string>();
    const std::string ran = value.at("ran").get<std::string>();
    const auto known = std::ranges::find(kRanTexts, std::string_view(ran), &std::pair<SyncRan, std::string_view>::second);
    // An unknown outcome refuses the line; falling back to Off would report a run that never said
    // so.
    if (known == kRanTexts.end()) return std::nullopt;
    report.ran = known->first;
    report.retry_after = value.value("retry_after", std::string());
    report.stash_commit = value.value("stash_commit", std::string());
    // A missing list reads as empty, but one entry without its path drops the whole report, not
    // just that entry.
    for (const Json& path : value.value("stashed", Json::array())) {
      report.stashed.push_back({path.at("path").get<std::string>(), path.value("untracked", false)});
    }
    for (const Json& path : value.value("replaced", Json::array())) {
      report.replaced.push_back({path.at("path").get<std::string>(), path.at("remote_commit").get<std::string>(),
                                 path.value("removed", false), path.value("remote_removed", false)});
    }
    // The default Json() is null, so a missing key and a written null both end as no step.
    report.stash = step_from(value.value("stash", Json()));
    report.put_back = step_from(value.value("put_back", Json()));
    report.fetch = step_from(value.value("fetch", Json()));
    report.rebase = step_from(value.value("rebase", Json()));
    report.push = step_from(value.value("push", Json()));
    report.push_attempts = value.value("push_attempts", 0);
    report.push_race_lost = value.value("push_race_lost", false);
    report.in_sync = value.value("in_sync", false);
    report.pushed = value.value("pushed", std::vector<std::string>());
    return report;
  } catch (const nlohmann::json::exception&) {
    // A line of another shape: not a report.
    return std::nullopt;
  }
}

}  // namespace qel
