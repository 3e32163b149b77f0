#pragma once
// One line on a terminal that a long import or sync of every agent keeps
// redrawing:
//   importing legacy agents: 37/200, 0:12 elapsed, about 0:53 left, last agent0036

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "qel/migration.hpp"

namespace qel::cli {

class ProgressLine {
 public:
  // A line that is not `shown` writes nothing at all; `what` starts it.
  explicit ProgressLine(bool shown, std::string_view what = "importing legacy agents");

  // show redraws the line for `progress`; the last agent ends the line.
  void show(const MigrationProgress& progress);

  // finish ends a line that an import stopped before its last agent.
  void finish();

 private:
  bool shown_;
  std::string what_;
  bool open_ = false;  // drawn, and not yet ended by a line feed
  std::size_t drawn_width_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace qel::cli
