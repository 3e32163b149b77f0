#pragma once
// Where the library's diagnostic lines go.  The library reports what it did
// on its own ("WARNING: ..." for a failure that did not stop a call,
// "tracked: ..." for a repair it made, the import's summary) as whole lines,
// each of one kind.  By default each goes to standard error in one write,
// the line alone; a host may take them instead, to log or show them its own
// way, with their kind or without it.

#include <cstddef>
#include <functional>
#include <string_view>

namespace qel {

// What a diagnostic line reports, as libgit2's trace levels tell a trace's
// weight.  The text keeps its prefix whatever the kind.
enum class DiagnosticKind {
  Warning,  // "WARNING: ...": something failed or was refused, and the call went on
  Repair,   // "tracked: ...": the library put right what it found wrong (a stale lock, say)
  Summary,  // what a long call did as a whole ("migrated 3 agents to forked layout")
};

// diagnostic_kind_text(DiagnosticKind::Repair) == "repair"
[[nodiscard]] std::string_view diagnostic_kind_text(DiagnosticKind kind);

// A sink receives one line, without its line feed.  It may be called from
// any thread that calls into the library, and from the threads an import
// starts, several at once; it must not call into the library.
using DiagnosticSink = std::function<void(std::string_view line)>;
// KindedDiagnosticSink receives the line's kind beside it; otherwise as
// DiagnosticSink.
using KindedDiagnosticSink = std::function<void(DiagnosticKind kind, std::string_view line)>;

// set_diagnostic_sink routes every later diagnostic line to `sink`; an empty
// function (or {}) restores standard error.  Gives the sink it replaces
// (empty for standard error) as a line sink: one set with kinds is handed
// back wrapped, and still gets each line's kind when it is called from the
// new sink for that line.
//   auto previous = qel::set_diagnostic_sink([&](std::string_view line) { log.info(line); });
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);
// The same, for a sink told each line's kind; gives the sink it replaces
// with kinds (a line sink is handed back wrapped, ignoring them).
//   qel::set_diagnostic_sink([&](qel::DiagnosticKind kind, std::string_view line) {
//     if (kind == qel::DiagnosticKind::Warning) log.warn(line); else log.info(line);
//   });
KindedDiagnosticSink set_diagnostic_sink(KindedDiagnosticSink sink);
// {} and nullptr restore standard error; gives the sink replaced as a line sink.
DiagnosticSink set_diagnostic_sink(std::nullptr_t);

}  // namespace qel
