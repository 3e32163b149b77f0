#include "qel_cli/literal_args.hpp"

namespace qel::cli {
namespace {

// The ASCII unit separator: no name or message of a user's holds it in
// practice, and the guarding is undone exactly even when one does.
constexpr char kGuard = '\x1f';

bool needs_guard(const std::string& arg) { return !arg.empty() && (arg.back() == ']' || arg.back() == kGuard); }

}  // namespace

std::vector<std::string> guarded(std::vector<std::string> args) {
  for (std::string& arg : args) {
    if (needs_guard(arg)) arg += kGuard;
  }
  return args;
}

std::string unguarded(std::string arg) {
  if (!arg.empty() && arg.back() == kGuard) arg.pop_back();
  return arg;
}

std::string unguarded_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool guard_after = i + 1 < text.size() && text[i + 1] == kGuard;
    out += text[i];
    if (guard_after && (text[i] == ']' || text[i] == kGuard)) ++i;
  }
  return out;
}

void take_guards_off(CLI::App& app) {
  for (CLI::Option* option : app.get_options()) {
    if (option->get_items_expected_max() == 0) continue;  // a flag: no value
    // A transform runs before the checks added earlier.
    option->transform(CLI::Validator(
        [](std::string& value) {
          value = unguarded(std::move(value));
          return std::string{};
        },
        ""));
  }
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) take_guards_off(*sub);
}

}  // namespace qel::cli
