// A stand-in for git.exe in the Windows runner tests: a console program that
// does what the file "<its own path>.steps" says, one step per line, in order.
//
//   args              each argument after the program name, then a NUL byte
//   argv0             the program name as the C runtime parsed it, then \n
//   self              the full path of this executable, then \n
//   stdin-kind        "pipe", "char" (the NUL device) or "other", then \n
//   cat               copies standard input to standard output until its end
//   stdout TEXT       writes TEXT to standard output (escapes: \n \r \t \\ \xHH)
//   stderr TEXT       the same on standard error
//   fill-stdout N     writes N bytes 'o' to standard output
//   fill-stderr N     writes N bytes 'e' to standard error
//   env NAME          the variable's value, then \n ("<unset>" when absent)
//   cwd               the current directory, then \n
//   sleep MS          sleeps MS milliseconds
//   hold MS           starts a copy of itself that inherits the three
//                     standard handles and keeps them for MS milliseconds;
//                     writes its process id and \n to standard error
//   tree FILE N       appends its process id and \n to FILE, then starts a
//                     chain of N descendants (a child, its child, ...) that
//                     do the same with none of our handles and sleep a
//                     minute; returns once FILE holds N + 1 lines
//   log FILE          appends the arguments to FILE as GitRecorder reads
//                     them: each ended by \x1f, the run by \x1e
//   git PATH          runs PATH with our command line and standard handles
//                     and waits for it; its exit code becomes the default
//   run LINE          runs the command line LINE (the program's full path
//                     first, in quotes when it holds a blank) with our
//                     standard handles and waits for it; its exit code
//                     becomes the default
//   touch FILE        creates FILE empty, or empties it; when it cannot,
//                     the run ends with status 2
//   first FILE        the steps up to the next "end" run only while FILE
//                     does not exist, which it does from then on; else the
//                     run goes on after that "end"
//   when PATTERN      the steps up to the next "end" run only when the
//                     arguments joined by blanks match PATTERN ('*' is any
//                     text); "end" then exits with the default code
//   exit CODE         exits with CODE (the default is 0)
//   die               terminates itself, exit code 1
//
// Values of stdout, stderr, log, git, run, touch, first and when take the
// escapes.
// Output goes straight to the handles with WriteFile: the C runtime's text
// mode would turn \n into \r\n.  Text is converted with the system's own
// UTF-16/UTF-8 functions, independent of the library under test.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

void put(DWORD which, std::string_view bytes) {
  const HANDLE handle = ::GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return;
    bytes.remove_prefix(written);
  }
}

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char kind = text[++i];
    switch (kind) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'x':
        out.push_back(static_cast<char>(std::strtoul(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16)));
        i += 2;
        break;
      default: out.push_back(kind); break;
    }
  }
  return out;
}

std::wstring module_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string read_all(HANDLE handle) {
  std::string content;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) content.append(buffer, got);
  return content;
}

// Starts `program` with `line`, handing it our three standard handles when
// `with_standard_handles`, else no handle at all.  Wine now and then reports
// a child that died in its loader, before any of its code ran, as
// ERROR_INTERNAL_ERROR: such a start is made again, three times in all.
bool start(const std::wstring& program, std::wstring line, bool with_standard_handles, PROCESS_INFORMATION& info) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (with_standard_handles) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  for (int attempt = 1;; ++attempt) {
    info = {};
    if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, with_standard_handles ? TRUE : FALSE,
                         CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
      return true;
    }
    if (::GetLastError() != ERROR_INTERNAL_ERROR || attempt == 3) return false;
  }
}

// Starts this program again as "<self> --hold MS", inheriting our standard
// handles, so that the pipes stay open after we exit.
DWORD start_holder(const std::string& ms) {
  const std::wstring self = module_path();
  PROCESS_INFORMATION info{};
  if (!start(self, L"\"" + self + L"\" --hold " + widen(ms), true, info)) return 0;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
}

bool append_to(const std::wstring& file, std::string_view bytes) {
  const HANDLE handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size();
  ::CloseHandle(handle);
  return ok;
}

std::size_t lines_in(const std::wstring& file) {
  const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  const std::string content = read_all(handle);
  ::CloseHandle(handle);
  std::size_t count = 0;
  for (const char c : content) count += c == '\n' ? 1 : 0;
  return count;
}

// A member of a "tree" chain notes its id and starts the next member, with
// no handle of ours, when `left` asks for more.
void join_tree(const std::wstring& file, unsigned long left) {
  append_to(file, std::to_string(::GetCurrentProcessId()) + "\n");
  if (left == 0) return;
  const std::wstring self = module_path();
  PROCESS_INFORMATION info{};
  if (!start(self, L"\"" + self + L"\" --descendant " + std::to_wstring(left - 1) + L" \"" + file + L"\"", false,
             info)) {
    return;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
}

// Our command line after the program name, split as the C runtime splits
// argv[0]: up to the closing quote, or to the first blank.
std::wstring_view arguments_after_program() {
  std::wstring_view line = ::GetCommandLineW();
  std::size_t end = 0;
  if (!line.empty() && line[0] == L'"') {
    end = line.find(L'"', 1);
    end = end == std::wstring_view::npos ? line.size() : end + 1;
  } else {
    end = line.find_first_of(L" \t");
    if (end == std::wstring_view::npos) end = line.size();
  }
  return line.substr(end);
}

// Runs `program` with the command line `line` and our three standard
// handles; gives its exit code (127 when it cannot start).
int run_and_wait(const std::wstring& program, std::wstring line) {
  PROCESS_INFORMATION info{};
  if (!start(program, std::move(line), true, info)) {
    put(STD_ERROR_HANDLE, "fake git: cannot start " + narrow(program) + "\n");
    return 127;
  }
  ::CloseHandle(info.hThread);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 127;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  return static_cast<int>(code);
}

// Runs `program` with our arguments, exactly as we were given them.
int run_program(const std::wstring& program) {
  return run_and_wait(program, L"\"" + program + L"\"" + std::wstring(arguments_after_program()));
}

// Runs the command line `line`, whose first word is the program's path.
int run_line(const std::wstring& line) {
  const bool quoted = !line.empty() && line[0] == L'"';
  const std::size_t end = quoted ? line.find(L'"', 1) : line.find(L' ');
  const std::size_t from = quoted ? 1 : 0;
  return run_and_wait(line.substr(from, end == std::wstring::npos ? end : end - from), line);
}

// '*' matches any text, every other character itself.
bool matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring_view(argv[1]) == L"--hold") {
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (argc == 4 && std::wstring_view(argv[1]) == L"--descendant") {
    join_tree(argv[3], std::wcstoul(argv[2], nullptr, 10));
    ::Sleep(60000);
    return 0;
  }

  const HANDLE steps_file = ::CreateFileW((module_path() + L".steps").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
  if (steps_file == INVALID_HANDLE_VALUE) {
    put(STD_ERROR_HANDLE, "fake git: no steps file\n");
    return 125;
  }
  const std::string steps = read_all(steps_file);
  ::CloseHandle(steps_file);

  std::string joined;
  for (int i = 1; i < argc; ++i) joined += (i > 1 ? " " : "") + narrow(argv[i]);
  int status = 0;  // the default exit code: the last git run's

  std::size_t start = 0;
  // On after the end of the block that starts at the step just read.
  const auto skip_block = [&] {
    const std::size_t block_end = steps.find("\nend\n", start - 1);
    start = block_end == std::string::npos ? steps.size() : block_end + 5;
  };
  while (start < steps.size()) {
    std::size_t end = steps.find('\n', start);
    if (end == std::string::npos) end = steps.size();
    std::string_view line(steps.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    const std::string value(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));

    if (word == "args") {
      for (int i = 1; i < argc; ++i) {
        put(STD_OUTPUT_HANDLE, narrow(argv[i]));
        put(STD_OUTPUT_HANDLE, std::string_view("\0", 1));
      }
    } else if (word == "argv0") {
      put(STD_OUTPUT_HANDLE, narrow(argv[0]) + "\n");
    } else if (word == "self") {
      put(STD_OUTPUT_HANDLE, narrow(module_path()) + "\n");
    } else if (word == "stdin-kind") {
      const DWORD type = ::GetFileType(::GetStdHandle(STD_INPUT_HANDLE));
      put(STD_OUTPUT_HANDLE, type == FILE_TYPE_PIPE ? "pipe\n" : type == FILE_TYPE_CHAR ? "char\n" : "other\n");
    } else if (word == "cat") {
      char buffer[65536];
      DWORD got = 0;
      while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        put(STD_OUTPUT_HANDLE, std::string_view(buffer, got));
      }
    } else if (word == "stdout" || word == "stderr") {
      put(word == "stdout" ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, unescape(value));
    } else if (word == "fill-stdout" || word == "fill-stderr") {
      const std::size_t count = std::strtoull(value.c_str(), nullptr, 10);
      put(word == "fill-stdout" ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
          std::string(count, word == "fill-stdout" ? 'o' : 'e'));
    } else if (word == "env") {
      const std::wstring name = widen(value);
      std::wstring buffer(32768, L'\0');
      const DWORD length = ::GetEnvironmentVariableW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
      const bool unset = length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
      buffer.resize(length);
      put(STD_OUTPUT_HANDLE, (unset ? std::string("<unset>") : narrow(buffer)) + "\n");
    } else if (word == "cwd") {
      std::wstring buffer(32768, L'\0');
      buffer.resize(::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()));
      put(STD_OUTPUT_HANDLE, narrow(buffer) + "\n");
    } else if (word == "sleep") {
      ::Sleep(static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10)));
    } else if (word == "hold") {
      put(STD_ERROR_HANDLE, std::to_string(start_holder(value)) + "\n");
    } else if (word == "tree") {
      const std::size_t blank = value.rfind(' ');
      const std::wstring file = widen(unescape(value.substr(0, blank)));
      const unsigned long descendants = std::strtoul(value.c_str() + blank + 1, nullptr, 10);
      join_tree(file, descendants);
      for (int waited = 0; waited < 2000 && lines_in(file) < descendants + 1; ++waited) ::Sleep(10);
    } else if (word == "log") {
      std::string record;
      for (int i = 1; i < argc; ++i) record += narrow(argv[i]) + '\x1f';
      append_to(widen(unescape(value)), record + '\x1e');
    } else if (word == "git") {
      status = run_program(widen(unescape(value)));
    } else if (word == "run") {
      status = run_line(widen(unescape(value)));
    } else if (word == "touch") {
      const HANDLE file = ::CreateFileW(widen(unescape(value)).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      // As sh ends a script whose redirection fails: the run ends, status 2.
      if (file == INVALID_HANDLE_VALUE) return 2;
      ::CloseHandle(file);
    } else if (word == "when") {
      if (matches(unescape(value), joined)) continue;
      skip_block();  // not ours
    } else if (word == "first") {
      const HANDLE marker = ::CreateFileW(widen(unescape(value)).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (marker != INVALID_HANDLE_VALUE) {
        ::CloseHandle(marker);
        continue;
      }
      skip_block();  // run before
    } else if (word == "end") {
      return status;
    } else if (word == "die") {
      ::TerminateProcess(::GetCurrentProcess(), 1);
    } else if (word == "exit") {
      return static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
    } else {
      put(STD_ERROR_HANDLE, "fake git: unknown step: " + std::string(line) + "\n");
      return 126;
    }
  }
  return status;
}
