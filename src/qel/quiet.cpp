#include "qel_cli/quiet.hpp"

#include <atomic>

#include "common/platform/console.hpp"
#include "qel/diagnostics.hpp"
#include "qel_cli/output.hpp"

namespace qel::cli {
namespace {

std::atomic<bool> quiet_mode{false};

}  // namespace

void set_quiet(bool quiet) {
  quiet_mode = quiet;
  if (!quiet) return;
  // Replaces standard error, the default: the command sets no other sink.
  // Repairs and summaries are news; warnings still show.
  (void)set_diagnostic_sink([](DiagnosticKind kind, std::string_view line) {
    if (kind == DiagnosticKind::Warning) platform::write_stderr_line(line);
  });
}

bool quiet() { return quiet_mode; }

void print_info(std::string_view line) {
  if (!quiet_mode) print_line(line);
}

}  // namespace qel::cli
