#include "common/git/stamp.hpp"

#include <atomic>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/git/runner.hpp"
#include "common/git/stamp_testing.hpp"
#include "common/platform/text.hpp"

#include "common/platform/console.hpp"
#include "common/platform/env.hpp"
#include "common/platform/host_name.hpp"
#include "common/platform/files.hpp"

namespace qel::detail {
namespace {

constexpr std::size_t kSubjectLimit = 72;
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kStampWarning =
    "WARNING: git unavailable / timed out (>500ms); stamping machine+project only";

// Lets the stamping warning through once per process.  Separate from the
// flag of the git-unavailable warning of TrackedError.
std::atomic<bool> stamp_warning_written{false};

void warn_once_without_head() {
  if (stamp_warning_written.exchange(true)) return;
  platform::write_diagnostic_line(DiagnosticKind::Warning, kStampWarning);
}

// The last component of a path that git printed; both separators count, so
// that a Windows path and a POSIX path are read alike.
std::optional<std::string> last_text_component(std::string_view path) {
  const auto separator = path.find_last_of("/\\");
  const std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// The last component of a directory of our own, when it has one and it is
// valid text ("." and a root have none).
std::optional<std::string> directory_name(const std::filesystem::path& dir) {
  std::filesystem::path name = dir.filename();
  if (name.empty()) name = dir.parent_path().filename();  // "a/b/" names b
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return platform::unicode_path_text(name);
}

// What a StampReuse on this thread keeps, owned by the outermost one.  A
// plain pointer: a thread-local with a destructor is destroyed after its
// storage is freed on mingw-w64 (emulated TLS), which corrupts the heap when
// a thread of the import ends.
using Reused = StampReuse::Answers;
thread_local Reused* reused = nullptr;

std::filesystem::path current_dir_or_dot() {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::current_path(error);
  if (error || dir.empty()) return ".";
  return dir;
}

std::string asked_machine_name() {
  if (auto name = platform::env_text("COMPUTERNAME"); name && !name->empty()) return std::move(*name);
  // The OS's own name, not a `hostname` process: a process start costs as
  // much as a git run where starting one is slow, and it would run without
  // a time limit.
  const std::string asked = platform::host_name();
  const std::string_view name = text::trim(asked);
  if (!name.empty()) return std::string(name);
  return std::string(kUnknown);
}

}  // namespace

StampReuse::StampReuse() : outermost_(reused == nullptr) {
  if (outermost_) reused = new Reused{};
}

StampReuse::StampReuse(Answers start) : outermost_(reused == nullptr) {
  if (outermost_) reused = new Reused(std::move(start));
}

StampReuse::Answers StampReuse::answers(bool ask) {
  if (ask && reused) {
    (void)collect_stamp_info();
    (void)machine_name();
  }
  return reused != nullptr ? *reused : Answers{};
}

StampReuse::~StampReuse() {
  if (outermost_) {
    delete reused;
    reused = nullptr;
  }
}

StampInfo collect_stamp_info() {
  if (reused && reused->info) return *reused->info;
  const std::filesystem::path dir = current_dir_or_dot();

  StampInfo info;
  info.machine = machine_name();
  if (auto top = toplevel_name(dir)) {
    info.project = std::move(*top);
  } else {
    info.project = directory_name(dir).value_or(std::string(kUnknown));
  }
  // The probes run in this order; each has its own 500 ms limit.
  info.head_sha = git_probe(dir, {"rev-parse", "HEAD"});
  info.branch = git_probe(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (auto subject = git_probe(dir, {"log", "-1", "--pretty=%s"})) info.head_subject = shorten_subject(*subject);

  // Without a head id git is missing, hung or not in a checkout: say so
  // once, and keep whatever the other probes gave.
  if (!info.head_sha) warn_once_without_head();
  if (reused) reused->info = info;
  return info;
}

std::string format_stamp(const StampInfo& info) {
  std::string out = fmt::format("Machine: {}\nProject: {}", stamp_line_value(info.machine),
                                stamp_line_value(info.project));
  const auto add_line = [&out](std::string_view key, const std::optional<std::string>& value) {
    if (value) out += fmt::format("\n{}: {}", key, stamp_line_value(*value));
  };
  add_line("Branch", info.branch);
  add_line("Head-SHA", info.head_sha);
  add_line("Head-Subject", info.head_subject);
  return out;
}

std::string machine_name() {
  if (reused && reused->machine) return *reused->machine;
  std::string name = asked_machine_name();
  if (reused) reused->machine = name;
  return name;
}

std::string stamp_line_value(std::string_view value) {
  return std::string(text::trim_end(text::first_line(value)));
}

std::string shorten_subject(std::string_view value) {
  const std::string_view line = text::trim(text::first_line(value));
  if (text::count_scalars(line) <= kSubjectLimit) return std::string(line);
  std::string out(text::prefix_scalars(line, kSubjectLimit));
  out += kEllipsis;
  return out;
}

std::optional<std::string> toplevel_name(const std::filesystem::path& dir) {
  auto top = git_probe(dir, {"rev-parse", "--show-toplevel"});
  if (!top) return std::nullopt;
  return last_text_component(*top);
}

}  // namespace qel::detail

namespace qel {

void testing::rearm_stamp_warning() { detail::stamp_warning_written = false; }

}  // namespace qel
