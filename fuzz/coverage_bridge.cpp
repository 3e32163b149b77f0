// Coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// Every instrumented basic block calls __sanitizer_cov_trace_pc().  The link
// option --wrap=__sanitizer_cov_trace_pc sends those calls here instead of to
// libFuzzer's own definition (which only says that trace-pc is unsupported).
// Each call site is hashed into a table that lives in the section
// __libfuzzer_extra_counters, which libFuzzer reads after every input as
// 8-bit hit counters, just like clang's inline counters.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::size_t kCounterBits = 16;
constexpr std::uintptr_t kCounterMask = (std::uintptr_t{1} << kCounterBits) - 1;
}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t qel_fuzz_pc_counters[std::size_t{1}
                                                                                                 << kCounterBits];

__attribute__((no_sanitize_address, no_sanitize_undefined)) void __wrap___sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uint8_t& counter = qel_fuzz_pc_counters[(pc ^ (pc >> kCounterBits)) & kCounterMask];
  if (counter != UINT8_MAX) ++counter;
}

// g++'s trace-cmp also reports floating-point comparisons, which libFuzzer
// has no hook for; they are dropped.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
