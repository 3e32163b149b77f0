// Only Windows process primitives: CreateProcessW, jobs, overlapped pipes.
// A child inherits exactly the handles listed for it, runs in a job object
// of its own and talks through overlapped named pipes; the one loop that
// uses these is in process.cpp.
#include "common/platform/process_primitives.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <mutex>
#include <vector>

#include "common/platform/win32.hpp"

namespace qel::process::detail {
namespace {

using platform::win32::error_of;
using platform::win32::Handle;
using platform::win32::last_error;
using platform::win32::to_wide;

// How often a start that died in the loader is tried (see spawn_suspended).
constexpr int kStartAttempts = 3;

std::wstring ascii_lower(std::wstring_view value) {
  std::wstring lower(value);
  for (wchar_t& c : lower) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return lower;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// C:\dir, C:/dir or \\server\share: a directory that does not depend on the
// current directory or the current drive.
bool is_absolute(std::wstring_view dir) {
  if (dir.size() >= 3 && dir[1] == L':' && is_separator(dir[2])) return true;
  return dir.size() >= 2 && is_separator(dir[0]) && is_separator(dir[1]);
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring env_wide(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD needed = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (needed == 0) return {};
    if (needed < value.size()) {
      value.resize(needed);
      return value;
    }
    value.resize(needed);
  }
}

// The file names tried for `program`: as given when it already ends in .exe
// or .com, else with .exe, then .com appended.  Batch files are never run: a
// .bat or .cmd would go through cmd.exe, which parses the command line by
// rules of its own.
std::vector<std::wstring> program_file_names(const std::wstring& program) {
  const std::wstring lower = ascii_lower(program);
  if (lower.ends_with(L".exe") || lower.ends_with(L".com")) return {program};
  return {program + L".exe", program + L".com"};
}

// find_program gives the full path of the file CreateProcessW is to start.
// A bare name is searched for in the directories of PATH, in order, and
// never in the current directory (nor in a relative PATH entry, which would
// amount to the same), so that a git.exe planted in a repository is not run.
// A name with a directory part is used as it is.
std::expected<std::wstring, std::error_code> find_program(std::string_view program) {
  auto wide = to_wide(program);
  if (!wide) return std::unexpected(wide.error());
  if (wide->empty()) return std::unexpected(error_of(ERROR_FILE_NOT_FOUND));
  const std::vector<std::wstring> names = program_file_names(*wide);

  if (wide->find_first_of(L"\\/:") != std::wstring::npos) {
    for (const auto& name : names) {
      if (is_file(name)) return name;
    }
    return std::unexpected(error_of(ERROR_FILE_NOT_FOUND));
  }

  const std::wstring path = env_wide(L"PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(L';', start), path.size());
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    // Entries may be quoted, as in "C:\Program Files\Git\cmd".
    std::erase(dir, L'"');
    if (!is_absolute(dir)) continue;
    if (!is_separator(dir.back())) dir.push_back(L'\\');
    for (const auto& name : names) {
      std::wstring candidate = dir + name;
      if (is_file(candidate)) return candidate;
    }
  }
  return std::unexpected(error_of(ERROR_FILE_NOT_FOUND));
}

// Our environment block with `set` laid over it (names compared without
// regard to case, as Windows does), for CREATE_UNICODE_ENVIRONMENT; empty
// when nothing is set, so that the child simply inherits ours.
std::expected<std::wstring, std::error_code> child_environment(
    const std::vector<std::pair<std::string, std::string>>& set) {
  if (set.empty()) return std::wstring();
  std::vector<std::pair<std::wstring, std::wstring>> wide_set;
  for (const auto& [name, value] : set) {
    auto wide_name = to_wide(name);
    auto wide_value = to_wide(value);
    if (!wide_name || !wide_value) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    wide_set.emplace_back(std::move(*wide_name), std::move(*wide_value));
  }
  std::wstring block;
  wchar_t* const ours = ::GetEnvironmentStringsW();
  if (ours != nullptr) {
    for (const wchar_t* entry = ours; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // "=C:=C:\dir" entries hold the current directories of drives.
      const std::wstring_view name = text.substr(0, text.find(L'=', 1));
      const bool replaced =
          std::ranges::any_of(wide_set, [&](const auto& pair) { return ascii_lower(pair.first) == ascii_lower(name); });
      if (!replaced) block.append(text).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(ours);
  }
  for (const auto& [name, value] : wide_set) block.append(name).append(L"=").append(value).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

enum class Direction { FromChild, ToChild };

struct Pipe {
  Handle ours;    // overlapped
  Handle theirs;  // synchronous, as console programs expect
};

// make_pipe creates a named pipe for one standard stream.  Anonymous pipes
// cannot do overlapped I/O, which communicate() needs to wait on the child
// and on every stream at once.  Both ends are created non-inheritable.
std::expected<Pipe, std::error_code> make_pipe(Direction direction) {
  static std::atomic<unsigned long> counter{0};
  constexpr DWORD kBufferSize = 65536;
  const bool from_child = direction == Direction::FromChild;
  for (int attempt = 0;; ++attempt) {
    const std::wstring name = L"\\\\.\\pipe\\qel-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
    const DWORD open_mode =
        (from_child ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
    Handle server(::CreateNamedPipeW(name.c_str(), open_mode,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     kBufferSize, kBufferSize, 0, nullptr));
    if (!server.open()) {
      const DWORD code = ::GetLastError();
      // Someone holds this name already: take the next one.
      if ((code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) && attempt < 16) continue;
      return std::unexpected(error_of(code));
    }
    // The attribute rights match what CreatePipe gives, for children that
    // query or adjust their standard handles.
    const DWORD access = from_child ? (GENERIC_WRITE | FILE_READ_ATTRIBUTES) : (GENERIC_READ | FILE_WRITE_ATTRIBUTES);
    Handle client(::CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!client.open()) return std::unexpected(last_error());
    return Pipe{std::move(server), std::move(client)};
  }
}

std::expected<Handle, std::error_code> open_null(DWORD access) {
  Handle null(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!null.open()) return std::unexpected(last_error());
  return null;
}

// A private duplicate of one of our standard handles, or the null device when
// we have none (a GUI parent), so that every child stream is a real handle.
std::expected<Handle, std::error_code> duplicate_standard(DWORD which, DWORD null_access) {
  const HANDLE standard = ::GetStdHandle(which);
  if (standard != nullptr && standard != INVALID_HANDLE_VALUE) {
    HANDLE copy = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), standard, ::GetCurrentProcess(), &copy, 0, FALSE,
                          DUPLICATE_SAME_ACCESS)) {
      return Handle(copy);
    }
  }
  return open_null(null_access);
}

class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_ = std::make_unique<unsigned char[]>(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list_, count, 0, &size)) {
      error_ = last_error();
      list_ = nullptr;
    }
  }
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  [[nodiscard]] std::error_code error() const { return error_; }

 private:
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  std::error_code error_;
};

// Children's ends are inheritable only between the two calls of
// spawn_suspended, under this lock.  The handle list already keeps each of
// our children to its own three handles; the lock also keeps our concurrent
// spawns apart where a system honours no list.  A child started at that very
// moment by other code with bInheritHandles and no list could still inherit
// them: no API closes that window.
std::mutex& inherit_window() {
  static std::mutex lock;
  return lock;
}

// One overlapped read or write on a pipe of ours.  Its OVERLAPPED must stay
// in place until the operation has completed or been cancelled and reaped.
struct Transfer {
  Handle event;
  OVERLAPPED overlapped{};
  bool pending = false;
  std::vector<char> buffer;  // reads only
};

constexpr DWORD kReadSize = 65536;
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;

// make_job creates the job a child runs in.  The processes the child starts
// join it too, and cannot leave it (no breakaway is allowed), so that
// terminating the job ends the whole tree.  While the job is set to kill on
// close, the tree also ends when its last handle goes, say because this
// process died.
std::expected<Handle, std::error_code> make_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.open()) return std::unexpected(last_error());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return std::unexpected(last_error());
  }
  return job;
}

// keep_on_close lifts kill-on-close, so that closing the job leaves what a
// child that exited by itself started running, as on POSIX.
void keep_on_close(HANDLE job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

// The command line CreateProcessW gets: the program's name as given, then the
// arguments.  CreateProcessW refuses a longer line than its limit, and Wine
// cuts it without a word: the child would get other arguments than these.
std::expected<std::wstring, std::error_code> wide_command_line(const Command& command) {
  std::vector<std::string> argv;
  argv.reserve(command.args.size() + 1);
  argv.push_back(command.program);
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  auto line = build_command_line(argv);
  if (!line) return std::unexpected(line.error());
  auto wide_line = to_wide(*line);
  if (!wide_line) return std::unexpected(wide_line.error());
  if (wide_line->size() >= kWindowsCommandLineLimit) return std::unexpected(make_error_code(Errc::command_line_too_long));
  return wide_line;
}

// The pipes of one start and the handle each of the child's standard streams
// gets.  Ours move into the handles once the child runs; the child's are
// closed as soon as it has inherited them.
struct ChildStreams {
  std::array<Pipe, kStreamCount> pipes;     // only those the command pipes
  std::array<Handle, kStreamCount> theirs;  // the child's input, output, error
};

// The handle one of the child's streams gets: the null device, a copy of
// ours (`which`), or the child's end of a new pipe, kept in `pipe`.
template <typename Mode>
std::expected<Handle, std::error_code> child_stream(Mode mode, DWORD which, DWORD access, Direction direction,
                                                    Pipe& pipe) {
  switch (mode) {
    case Mode::Null: return open_null(access);
    case Mode::Inherit: return duplicate_standard(which, access);
    case Mode::Pipe: {
      auto made = make_pipe(direction);
      if (!made) return std::unexpected(made.error());
      pipe = std::move(*made);
      return std::move(pipe.theirs);
    }
  }
  return std::unexpected(error_of(ERROR_INVALID_PARAMETER));
}

// The pipes: one for each stream the command pipes, and a real handle for
// every one of the child's three streams.
std::expected<ChildStreams, std::error_code> make_child_streams(const Command& command) {
  ChildStreams streams;
  const auto wire = [&](auto mode, Stream stream, DWORD which, DWORD access,
                        Direction direction) -> std::expected<void, std::error_code> {
    const auto i = static_cast<std::size_t>(stream);
    auto end = child_stream(mode, which, access, direction, streams.pipes[i]);
    if (!end) return std::unexpected(end.error());
    streams.theirs[i] = std::move(*end);
    return {};
  };
  if (auto r = wire(command.stdin_mode, Stream::Input, STD_INPUT_HANDLE, GENERIC_READ, Direction::ToChild); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = wire(command.stdout_mode, Stream::Output, STD_OUTPUT_HANDLE, GENERIC_WRITE, Direction::FromChild);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = wire(command.stderr_mode, Stream::Error, STD_ERROR_HANDLE, GENERIC_WRITE, Direction::FromChild); !r) {
    return std::unexpected(r.error());
  }
  return streams;
}

// The handles to inherit: the child's three standard streams and nothing
// else, as the handle list of `attributes` and the standard handles of the
// start-up information.  Both point into `inherited`, which CreateProcessW
// reads, so it must live until then.
std::expected<STARTUPINFOEXW, std::error_code> inherit_standard_streams(const std::array<HANDLE, kStreamCount>& inherited,
                                                                        const AttributeList& attributes) {
  if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   const_cast<HANDLE*>(inherited.data()), sizeof(HANDLE) * inherited.size(), nullptr,
                                   nullptr)) {
    return std::unexpected(last_error());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[static_cast<std::size_t>(Stream::Input)];
  startup.StartupInfo.hStdOutput = inherited[static_cast<std::size_t>(Stream::Output)];
  startup.StartupInfo.hStdError = inherited[static_cast<std::size_t>(Stream::Error)];
  startup.lpAttributeList = attributes.get();
  return startup;
}

// The spawn: starts the child suspended, its stream handles inheritable only
// for the moment it takes, and closes our copies of them.
std::expected<PROCESS_INFORMATION, std::error_code> spawn_suspended(const std::wstring& application,
                                                                    std::wstring& line, std::wstring& environment,
                                                                    STARTUPINFOEXW& startup,
                                                                    std::array<Handle, kStreamCount>& theirs) {
  PROCESS_INFORMATION info{};
  std::lock_guard lock(inherit_window());
  for (const Handle& handle : theirs) {
    if (!::SetHandleInformation(handle.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return std::unexpected(last_error());
    }
  }
  // No console window for git; the environment and the working directory
  // are ours.  The application is named by its full path, so that
  // CreateProcessW does no search of its own (which would look in the
  // current directory first).  Suspended until it is in its job, so that
  // nothing it starts can escape the job.
  //
  // Wine reports a child that died in its loader, before any code of its
  // own ran, as ERROR_INTERNAL_ERROR (seen now and then on a loaded
  // machine).  Nothing of it ran -- it would have been suspended anyway --
  // so it is started again, a bounded number of times.
  BOOL created = FALSE;
  DWORD code = ERROR_SUCCESS;
  for (int attempt = 1;; ++attempt) {
    if (auto injected = take_injected_start_failure()) {
      code = static_cast<DWORD>(injected->value());
    } else {
      created = ::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                                     (environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT),
                                 environment.empty() ? nullptr : environment.data(), nullptr, &startup.StartupInfo,
                                 &info);
      code = created ? ERROR_SUCCESS : ::GetLastError();
    }
    if (created || code != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) break;
  }
  // Our copies of the child's ends go now: the pipes then end when the
  // child (and whatever inherited them from it) has closed them.
  for (Handle& handle : theirs) handle.reset();
  if (!created) return std::unexpected(error_of(code));
  return info;
}

}  // namespace

struct OsChild::Handles {
  Handle process;
  Handle job;
  DWORD pid = 0;
  std::array<Handle, kStreamCount> pipes;  // ours, overlapped: the child's input, output, error
  std::array<Transfer, kStreamCount> transfers;
  DWORD exit_code = 0;

  // Starts the next read or write on one pipe; its event is set when it
  // completes.  A pipe at its end, or input the child no longer takes, is
  // closed instead.
  std::expected<void, std::error_code> start_transfer(Stream stream, const Traffic& traffic) {
    const auto i = static_cast<std::size_t>(stream);
    Transfer& t = transfers[i];
    if (!t.event.open()) {
      t.event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!t.event.open()) return std::unexpected(last_error());
    }
    ::ResetEvent(t.event.get());
    t.overlapped = OVERLAPPED{};
    t.overlapped.hEvent = t.event.get();
    std::string* const sink = traffic.sink(stream);
    BOOL started = FALSE;
    if (sink == nullptr) {
      const auto size = static_cast<DWORD>(std::min(traffic.input.size(), kWriteChunk));
      started = ::WriteFile(pipes[i].get(), traffic.input.data(), size, nullptr, &t.overlapped);
    } else {
      t.buffer.resize(kReadSize);
      started = ::ReadFile(pipes[i].get(), t.buffer.data(), kReadSize, nullptr, &t.overlapped);
    }
    // Done at once or queued: either way the event is set on completion.
    const DWORD code = started ? ERROR_SUCCESS : ::GetLastError();
    if (started || code == ERROR_IO_PENDING) {
      t.pending = true;
      return {};
    }
    if (sink == nullptr || code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
      pipes[i].reset();  // end of output, or input the child no longer takes: ignored
      return {};
    }
    return std::unexpected(error_of(code));
  }
};

void OsChild::Drop::operator()(Handles* handles) const { delete handles; }

namespace {

// The hand-off: the suspended child goes into its job and runs; the handles
// keep it, the job and our pipe ends.
std::expected<std::unique_ptr<OsChild::Handles, OsChild::Drop>, std::error_code> hand_off(
    const PROCESS_INFORMATION& info, Handle job, ChildStreams& streams) {
  Handle thread(info.hThread);
  Handle process(info.hProcess);
  if (!::AssignProcessToJobObject(job.get(), process.get()) || ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const auto error = last_error();
    ::TerminateProcess(process.get(), 1);
    return std::unexpected(error);
  }
  std::unique_ptr<OsChild::Handles, OsChild::Drop> handles(new OsChild::Handles);
  handles->process = std::move(process);
  handles->job = std::move(job);
  handles->pid = info.dwProcessId;
  for (std::size_t i = 0; i < kStreamCount; ++i) handles->pipes[i] = std::move(streams.pipes[i].ours);
  return handles;
}

}  // namespace

std::expected<OsChild, std::error_code> OsChild::start(const Command& command) {
  auto application = find_program(command.program);
  if (!application) return std::unexpected(application.error());
  auto line = wide_command_line(command);
  if (!line) return std::unexpected(line.error());
  auto environment = child_environment(command.environment);
  if (!environment) return std::unexpected(environment.error());

  auto streams = make_child_streams(command);
  if (!streams) return std::unexpected(streams.error());
  AttributeList attributes(1);
  if (attributes.get() == nullptr) return std::unexpected(attributes.error());
  const std::array<HANDLE, kStreamCount> inherited{streams->theirs[0].get(), streams->theirs[1].get(),
                                                   streams->theirs[2].get()};
  auto startup = inherit_standard_streams(inherited, attributes);
  if (!startup) return std::unexpected(startup.error());

  auto job = make_job();
  if (!job) return std::unexpected(job.error());
  const auto info = spawn_suspended(*application, *line, *environment, *startup, streams->theirs);
  if (!info) return std::unexpected(info.error());
  auto handles = hand_off(*info, std::move(*job), *streams);
  if (!handles) return std::unexpected(handles.error());
  return OsChild(std::move(*handles));
}

ProcessId OsChild::id() const { return static_cast<ProcessId>(handles_->pid); }

std::expected<void, std::error_code> OsChild::begin(Traffic& traffic) {
  if (traffic.input.empty()) handles_->pipes[static_cast<std::size_t>(Stream::Input)].reset();
  for (std::size_t i = 0; i < kStreamCount; ++i) {
    if (!handles_->pipes[i].open()) continue;
    if (auto started = handles_->start_transfer(static_cast<Stream>(i), traffic); !started) return started;
  }
  return {};
}

bool OsChild::streams_open() const {
  return std::ranges::any_of(handles_->pipes, [](const Handle& pipe) { return pipe.open(); });
}

std::expected<Ready, std::error_code> OsChild::wait(std::optional<std::chrono::milliseconds> timeout, bool watch_exit) {
  Handles& h = *handles_;
  std::array<HANDLE, kStreamCount + 1> waits{};
  DWORD count = 0;
  for (const Transfer& t : h.transfers) {
    if (t.pending) waits[count++] = t.event.get();
  }
  if (watch_exit) waits[count++] = h.process.get();
  Ready ready;
  if (count == 0) return ready;

  DWORD timeout_ms = INFINITE;
  if (timeout) timeout_ms = static_cast<DWORD>(std::min<std::int64_t>(timeout->count(), INFINITE - 1));
  const DWORD woke = ::WaitForMultipleObjects(count, waits.data(), FALSE, timeout_ms);
  if (woke == WAIT_FAILED) return std::unexpected(last_error());
  if (woke == WAIT_TIMEOUT) return ready;
  // Everything that is ready, not only the first handle signalled, so that a
  // busy stream cannot starve the others.
  for (std::size_t i = 0; i < kStreamCount; ++i) {
    const Transfer& t = h.transfers[i];
    ready.streams[i] = t.pending && ::WaitForSingleObject(t.event.get(), 0) == WAIT_OBJECT_0;
  }
  ready.exit = watch_exit;
  return ready;
}

// Collects a completed operation and starts the next one on that pipe.
std::expected<void, std::error_code> OsChild::transfer(Stream stream, Traffic& traffic) {
  Handles& h = *handles_;
  const auto i = static_cast<std::size_t>(stream);
  Transfer& t = h.transfers[i];
  t.pending = false;
  DWORD moved = 0;
  const bool ok = ::GetOverlappedResult(h.pipes[i].get(), &t.overlapped, &moved, FALSE);
  const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
  std::string* const sink = traffic.sink(stream);
  if (sink == nullptr) {
    if (!ok) {
      h.pipes[i].reset();
      return {};
    }
    traffic.input.remove_prefix(moved);
    if (traffic.input.empty()) {
      h.pipes[i].reset();  // the child sees the end of its input
      return {};
    }
    return h.start_transfer(stream, traffic);
  }
  if (ok || code == ERROR_MORE_DATA) {
    sink->append(t.buffer.data(), moved);
    return h.start_transfer(stream, traffic);
  }
  if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
    h.pipes[i].reset();
    return {};
  }
  return std::unexpected(error_of(code));
}

// Operations still in flight are cancelled and reaped before their buffers
// and OVERLAPPEDs can go away.
void OsChild::end(Traffic& traffic) {
  Handles& h = *handles_;
  for (std::size_t i = 0; i < kStreamCount; ++i) {
    Transfer& t = h.transfers[i];
    if (t.pending) {
      ::CancelIoEx(h.pipes[i].get(), &t.overlapped);
      DWORD moved = 0;
      std::string* const sink = traffic.sink(static_cast<Stream>(i));
      if (::GetOverlappedResult(h.pipes[i].get(), &t.overlapped, &moved, TRUE) && sink != nullptr) {
        sink->append(t.buffer.data(), moved);
      }
      t.pending = false;
    }
    h.pipes[i].reset();
  }
}

std::expected<bool, std::error_code> OsChild::poll_exit() {
  Handles& h = *handles_;
  const DWORD state = ::WaitForSingleObject(h.process.get(), 0);
  if (state == WAIT_FAILED) return std::unexpected(last_error());
  if (state != WAIT_OBJECT_0) return false;
  if (!::GetExitCodeProcess(h.process.get(), &h.exit_code)) return std::unexpected(last_error());
  return true;
}

std::optional<int> OsChild::exit_code() const { return static_cast<int>(handles_->exit_code); }

void OsChild::kill_tree() {
  // The child and everything it started; exit code 1, as a terminated git
  // reports itself.  The child itself as well: ended right after it was
  // resumed, while still in its loader, Wine has been seen to leave it
  // running when only its job was terminated.
  ::TerminateJobObject(handles_->job.get(), 1);
  ::TerminateProcess(handles_->process.get(), 1);
}

void OsChild::release() {
  Handles& h = *handles_;
  keep_on_close(h.job.get());
  h.job.reset();
  h.process.reset();
  for (Handle& pipe : h.pipes) pipe.reset();
}

}  // namespace qel::process::detail

namespace qel::process {

bool is_running(ProcessId id) {
  platform::win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  // Refused: it exists, and belongs to someone else.
  if (!process.open()) return ::GetLastError() == ERROR_ACCESS_DENIED;
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

ProcessId current_process_id() { return ::GetCurrentProcessId(); }

}  // namespace qel::process
