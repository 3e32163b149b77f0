#include "qel_cli/quiet.hpp"

#include <atomic>

#include "common/platform/console.hpp"
#include "qel/diagnostics.hpp"
#include "qel_cli/output.hpp"

namespace qel::cli {
namespace {

std::atomic<bool> quiet_mode{false};

bool informational(std::string_view line) { return line.starts_with("tracked: ") || line.starts_with("migrated "); }

}  // namespace

void set_quiet(bool quiet) {
  quiet_mode = quiet;
  if (!quiet) return;
  // Replaces standard error, the default: the command sets no other sink.
  (void)set_diagnostic_sink([](std::string_view line) {
    if (!informational(line)) platform::write_stderr_line(line);
  });
}

bool quiet() { return quiet_mode; }

void print_info(std::string_view line) {
  if (!quiet_mode) print_line(line);
}

}  // namespace qel::cli
