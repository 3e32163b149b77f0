#include "common/platform/console.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace qel {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const DiagnosticSink> current_sink;  // null: standard error

}  // namespace

DiagnosticSink set_diagnostic_sink(DiagnosticSink sink) {
  auto next = sink ? std::make_shared<const DiagnosticSink>(std::move(sink)) : nullptr;
  const std::scoped_lock lock(sink_mutex);
  auto previous = std::exchange(current_sink, std::move(next));
  return previous ? *previous : DiagnosticSink{};
}

void platform::write_diagnostic_line(std::string_view line) {
  std::shared_ptr<const DiagnosticSink> sink;
  {
    const std::scoped_lock lock(sink_mutex);
    sink = current_sink;
  }
  // Called outside the lock: a slow sink holds up only its own caller.
  if (sink) {
    (*sink)(line);
  } else {
    write_stderr_line(line);
  }
}

}  // namespace qel
