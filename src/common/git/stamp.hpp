#pragma once
// The commit stamp: where the agent was working when it committed.
//
//   Machine: HOST
//   Project: qel
//   Branch: main
//   Head-SHA: 3f2c...
//   Head-Subject: fix the runner

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::detail {

struct StampInfo {
  std::string machine;
  std::string project;
  std::optional<std::string> branch;
  std::optional<std::string> head_sha;
  std::optional<std::string> head_subject;
};

// collect_stamp_info probes the process's current directory with git (500 ms
// each).  Never fails; without a head id it warns once per process.
[[nodiscard]] StampInfo collect_stamp_info();

// StampReuse: while one lives on a thread, collect_stamp_info and
// machine_name ask once and give every later call on that thread the same
// answer.  For commits made one after another in one go, such as the import
// of many agents, whose stamps are all alike.  Scopes nest; the outermost
// one counts.
class StampReuse {
 public:
  // What a reuse has asked so far: another thread's reuse can start from it,
  // so that commits made side by side on several threads stamp alike.
  struct Answers {
    std::optional<StampInfo> info;
    std::optional<std::string> machine;
  };

  StampReuse();
  // Starts from `start` when it is the outermost scope of its thread.
  explicit StampReuse(Answers start);
  ~StampReuse();
  StampReuse(const StampReuse&) = delete;
  StampReuse& operator=(const StampReuse&) = delete;

  // This thread's answers (none outside a reuse); asks for both first when
  // `ask` is set, as a thread does before others start from them.
  [[nodiscard]] static Answers answers(bool ask);

 private:
  bool outermost_;
};

// format_stamp joins the present lines with line feeds (no final one).
[[nodiscard]] std::string format_stamp(const StampInfo& info);

// machine_name: COMPUTERNAME when usable, else the name the OS gives the machine
// (platform::host_name, trimmed), else "unknown".
[[nodiscard]] std::string machine_name();

// stamp_line_value keeps a value on one line: the first line, trailing white
// space removed.
[[nodiscard]] std::string stamp_line_value(std::string_view value);

// shorten_subject: the first line, trimmed, cut to 72 characters plus "…"
// when longer.
[[nodiscard]] std::string shorten_subject(std::string_view value);

// toplevel_name: last component of `git rev-parse --show-toplevel` in `dir`.
[[nodiscard]] std::optional<std::string> toplevel_name(const std::filesystem::path& dir);

}  // namespace qel::detail
