/*
 * Runs a child process while collecting its two outputs, and holds the helpers that turn timings
 * into table figures. A benchmark takes a start point, gets seconds from seconds_since, makes text
 * of them with format_ms and stores it through set_figure. The figures sit in one list, created on
 * first use and shared by set_figure and figures, which returns a reference to it and not a copy.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

extern char** environ;

namespace qel::bench {

namespace fs = std::filesystem;

PlainResult plain_run(const std::vector<std::string>& argv) {
  PlainResult result;
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  // Close-on-exec keeps the original pipe ends out of the started program; the dup2 actions below
  // give it copies as descriptors 1 and 2 without that flag.
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::abort();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write ends must go as well: a pipe reports its end only once no write end is
  // open, so the read loop would otherwise never finish.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }

  // Both pipes are watched together, because a child blocked on one full pipe would never close
  // the other.
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  std::array<char, 65536> buffer{};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up without data must reach the read
      // that returns 0 and closes the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        // poll ignores entries with a negative descriptor, and the cleanup after the loop skips
        // them too.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

bool write_text(const fs::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(file);
}

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  // For {4, 1, 3, 2} the middle index is 2 and holds 3 after this call, with nothing larger before
  // it. The largest value before it is 2, so the median is 2.5.
  std::nth_element(samples.begin(), middle, samples.end());
  if (samples.size() % 2 == 1) return *middle;
  const double upper = *middle;
  const double lower = *std::max_element(samples.begin(), middle);
  return (lower + upper) / 2;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

namespace {
std::vector<std::pair<std::string, Figure>>& figure_list() {
  static std::vector<std::pair<std::string, Figure>> list;
  return list;
}
}  // namespace

void set_figure(const std::string& line, Figure figure) {
  auto& list = figure_list();
  const auto found = std::ranges::find(list, line, &std::pair<std::string, Figure>::first);
  if (found != list.end()) {
    found->second = std::move(figure);
  } else {
    list.emplace_back(line, std::move(figure));
  }
}

const std::vector<std::pair<std::string, Figure>>& figures() { return figure_list(); }

std::string format_ms(double seconds) {
  // The unit follows the size: 0.0123 s gives "12.30 ms", 0.25 s gives "250 ms" and 12.5 s gives
  // "12.5 s".
  const double ms = seconds * 1000;
  if (ms < 1) return fmt::format("{:.1f} µs", ms * 1000);
  if (ms < 100) return fmt::format("{:.2f} ms", ms);
  if (ms < 10000) return fmt::format("{:.0f} ms", ms);
  return fmt::format("{:.1f} s", ms / 1000);
}

std::string format_ratio(double ratio) { return fmt::format("{:.3f}", ratio); }

}  // namespace qel::bench
