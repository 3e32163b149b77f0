#pragma once
// Seams through which tests make the process layer fail where the OS seldom
// does.  Not part of the library's interface: only tests include this.

#include <system_error>

namespace qel::process::testing {

// fail_next_wait makes the next wait for a child's pipes or exit, on any
// thread, fail with `error`, so that tests can follow that path.
void fail_next_wait(std::error_code error);

// fail_next_starts makes the next `count` process starts, on any thread,
// fail with `error` as if the OS had refused them; no process is created.
void fail_next_starts(std::error_code error, int count);

}  // namespace qel::process::testing
