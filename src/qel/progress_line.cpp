#include "qel/progress_line.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace qel::cli {

ProgressLine::ProgressLine(bool shown) : shown_(shown), start_(std::chrono::steady_clock::now()) {}

void ProgressLine::show(const MigrationProgress& progress) {
  if (!shown_) return;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
  std::string line = fmt::format("importing legacy agents: {}/{}, {}:{:02} elapsed", progress.done, progress.total,
                                 elapsed / 60, elapsed % 60);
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
