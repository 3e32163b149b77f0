#include "qel_cli/progress_line.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qel::cli {
namespace {

using Seconds = std::chrono::duration<double>;

// A long id would wrap the line, and a wrapped line is not redrawn in place.
constexpr std::size_t kShownIdLength = 32;

// "0:05", "12:34", "1:02:03".
std::string clock_text(Seconds time) {
  const auto whole = static_cast<long long>(time.count());
  if (whole >= 3600) return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

std::string shown_id(std::string_view id) {
  if (id.size() <= kShownIdLength) return std::string(id);
  return std::string(id.substr(0, kShownIdLength - 3)) + "...";
}

std::string progress_text(std::string_view what, const MigrationProgress& progress, Seconds elapsed) {
  std::string line = fmt::format("{}: {}/{}, {} elapsed", what, progress.done, progress.total, clock_text(elapsed));
  if (progress.done == 0 || progress.done >= progress.total) return line;
  // Agents take about as long as one another: the time so far per agent,
  // for each one left, rounded up.
  const Seconds left = elapsed / static_cast<double>(progress.done) *
                       static_cast<double>(progress.total - progress.done);
  line += fmt::format(", about {} left, last {}", clock_text(left + Seconds(0.999)), shown_id(progress.agent));
  return line;
}

}  // namespace

ProgressLine::ProgressLine(bool shown, std::string_view what)
    : shown_(shown), what_(what), start_(std::chrono::steady_clock::now()) {}

void ProgressLine::show(const MigrationProgress& progress) {
  if (!shown_) return;
  std::string line = progress_text(what_, progress, std::chrono::steady_clock::now() - start_);
  const std::size_t width = line.size();
  if (width < drawn_width_) line.append(drawn_width_ - width, ' ');  // blank out a longer earlier text
  drawn_width_ = width;
  const bool last = progress.done >= progress.total;
  // Between redraws the cursor waits at the start of the line, so that a
  // warning the library writes meanwhile starts on a line of its own
  // instead of at the end of the progress text.
  const std::string drawn = fmt::format("\r{}{}", line, last ? "\n" : "\r");
  std::fwrite(drawn.data(), 1, drawn.size(), stderr);
  std::fflush(stderr);
  open_ = !last;
}

void ProgressLine::finish() {
  if (!open_) return;
  std::fputs("\n", stderr);
  std::fflush(stderr);
  open_ = false;
}

}  // namespace qel::cli
