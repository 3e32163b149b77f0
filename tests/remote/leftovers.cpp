/*
 * Polls the process table every 20 ms until nothing matches or the grace runs out, then reports
 * and kills the rest.
 */
#include "leftovers.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "servers/process_table.hpp"

namespace qel::testing {

void expect_no_process_left(const std::vector<std::string>& needles, std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + grace;
  auto left = live_processes_mentioning(needles);
  while (!left.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = live_processes_mentioning(needles);
  }
  if (left.empty()) return;
  // ADD_FAILURE records the failure without returning, so the kill below still runs.
  ADD_FAILURE() << left.size() << " process(es) of this test still running:\n" << describe(left);
  signal_processes(left, SIGKILL);
}

}  // namespace qel::testing
