#pragma once
// Where the library's diagnostic lines go.  The library reports what it did
// on its own ("WARNING: ..." for a failure that did not stop a call,
// "tracked: ..." for a repair it made, the import's summary) as whole lines.
// By default each goes to standard error in one write; a host may take them
// instead, to log or show them its own way.

#include <functional>
#include <string_view>

namespace qel {

// A sink receives one line, without its line feed.  It may be called from
// any thread that calls into the library, and from the threads an import
// starts, several at once; it must not call into the library.
using DiagnosticSink = std::function<void(std::string_view line)>;

// set_diagnostic_sink routes every later diagnostic line to `sink`; an empty
// function restores standard error.  Gives the sink it replaces (empty for
// standard error).
//   auto previous = qel::set_diagnostic_sink([&](std::string_view line) { log.info(line); });
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);

}  // namespace qel
