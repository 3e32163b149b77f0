#include "common/platform/console.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace qel {
namespace {

// The host's sink as it was given: a line sink is kept as well, so that it
// is handed back as it came.
struct Sink {
  KindedDiagnosticSink kinded;
  DiagnosticSink lines;  // set when the host gave a line sink
};

std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;  // null: standard error

// The kind of the line this thread is handing to a sink: a kinded sink
// handed back as a line sink and called from the sink that replaced it
// still learns it.
thread_local DiagnosticKind line_kind = DiagnosticKind::Warning;

std::shared_ptr<const Sink> exchange_sink(std::shared_ptr<const Sink> next) {
  const std::scoped_lock lock(sink_mutex);
  return std::exchange(current_sink, std::move(next));
}

DiagnosticSink as_lines(const std::shared_ptr<const Sink>& sink) {
  if (!sink) return {};
  if (sink->lines) return sink->lines;
  return [kinded = sink->kinded](std::string_view line) { kinded(line_kind, line); };
}

}  // namespace

std::string_view diagnostic_kind_text(DiagnosticKind kind) {
  switch (kind) {
    case DiagnosticKind::Warning: return "warning";
    case DiagnosticKind::Repair: return "repair";
    case DiagnosticKind::Summary: return "summary";
  }
  return "warning";
}

DiagnosticSink set_diagnostic_sink(DiagnosticSink sink) {
  std::shared_ptr<const Sink> next;
  if (sink) {
    next = std::make_shared<const Sink>(
        Sink{[lines = sink](DiagnosticKind, std::string_view line) { lines(line); }, sink});
  }
  return as_lines(exchange_sink(std::move(next)));
}

KindedDiagnosticSink set_diagnostic_sink(KindedDiagnosticSink sink) {
  auto previous = exchange_sink(sink ? std::make_shared<const Sink>(Sink{std::move(sink), {}}) : nullptr);
  return previous ? previous->kinded : KindedDiagnosticSink{};
}

DiagnosticSink set_diagnostic_sink(std::nullptr_t) { return as_lines(exchange_sink(nullptr)); }

void platform::write_diagnostic_line(DiagnosticKind kind, std::string_view line) {
  std::shared_ptr<const Sink> sink;
  {
    const std::scoped_lock lock(sink_mutex);
    sink = current_sink;
  }
  // Called outside the lock: a slow sink holds up only its own caller.
  if (!sink) {
    write_stderr_line(line);
    return;
  }
  // Put back however the sink ends: a sink may throw.
  struct KindOfThisLine {
    DiagnosticKind outer;
    explicit KindOfThisLine(DiagnosticKind kind) : outer(std::exchange(line_kind, kind)) {}
    ~KindOfThisLine() { line_kind = outer; }
    KindOfThisLine(const KindOfThisLine&) = delete;
    KindOfThisLine& operator=(const KindOfThisLine&) = delete;
  } const told(kind);
  sink->kinded(kind, line);
}

}  // namespace qel
