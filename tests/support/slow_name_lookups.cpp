// A library preloaded into git (LD_PRELOAD) by the host-name look-up test.
// Every host-name look-up is written to $QEL_LOOKUP_LOG, with the arguments
// of the program that made it, and then waits $QEL_LOOKUP_DELAY_MS (default
// 3000) before asking the real resolver, as a look-up does in a container
// whose /etc/hosts does not name the machine.  gethostname gives
// $QEL_LOOKUP_HOSTNAME when set: a name without a dot, which git would
// complete through the resolver.  It calls the C library only.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

void note_and_wait(const char* call) {
  const char* log = getenv("QEL_LOOKUP_LOG");
  if (log && *log) {
    // "<call>: <the program's arguments>", so that a failing test names the run.
    char line[1024];
    int length = snprintf(line, sizeof line, "%s:", call);
    const int cmdline = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (cmdline >= 0 && length > 0) {
      const ssize_t got = read(cmdline, line + length, sizeof line - static_cast<size_t>(length) - 1);
      for (ssize_t i = 0; i < got; ++i) {
        if (line[length + i] == '\0') line[length + i] = ' ';
      }
      if (got > 0) length += static_cast<int>(got);
    }
    if (cmdline >= 0) close(cmdline);
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && length > 0) {
      line[length] = '\n';
      (void)!write(fd, line, static_cast<size_t>(length) + 1);
    }
    if (fd >= 0) close(fd);
  }
  const char* delay = getenv("QEL_LOOKUP_DELAY_MS");
  const long ms = delay && *delay ? strtol(delay, nullptr, 10) : 3000;
  struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0) {
  }
}

}  // namespace

extern "C" {

#define REAL(name) (reinterpret_cast<decltype(&name)>(dlsym(RTLD_NEXT, #name)))

int gethostname(char* name, size_t length) {
  const char* given = getenv("QEL_LOOKUP_HOSTNAME");
  if (given && *given) {
    if (strlen(given) + 1 > length) return -1;
    memcpy(name, given, strlen(given) + 1);
    return 0;
  }
  return REAL(gethostname)(name, length);
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  note_and_wait("getaddrinfo");
  return REAL(getaddrinfo)(node, service, hints, res);
}

struct hostent* gethostbyname(const char* name) {
  note_and_wait("gethostbyname");
  return REAL(gethostbyname)(name);
}

struct hostent* gethostbyname2(const char* name, int family) {
  note_and_wait("gethostbyname2");
  return REAL(gethostbyname2)(name, family);
}

int gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen, struct hostent** result,
                    int* h_errnop) {
  note_and_wait("gethostbyname_r");
  return REAL(gethostbyname_r)(name, ret, buf, buflen, result, h_errnop);
}

struct hostent* gethostbyaddr(const void* addr, socklen_t len, int type) {
  note_and_wait("gethostbyaddr");
  return REAL(gethostbyaddr)(addr, len, type);
}

}  // extern "C"
