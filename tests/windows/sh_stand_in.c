/*
 * sh.exe for running git.exe under Wine or on a Windows machine without a
 * POSIX shell: it runs the one simple command that git hands to "sh -c".
 * It is a test tool, not a shell.
 *
 *   sh -c COMMAND [NAME [ARG...]]
 *
 * git asks for a shell when a command line holds quoting or blanks; for a
 * remote given as a local path that is  git-upload-pack '<path>'  (and
 * git-receive-pack), with a ' in the path written as '\'' and a ! as '\!'.
 *
 * The arguments are read from the command line as an MSYS2 program reads
 * them, because git.exe quotes them that way for sh (read_command_line).
 *
 * COMMAND is split into words at blanks, as sh does it:
 *   '...'     literal text
 *   "..."     text in which a backslash quotes only $ ` " \ and newline
 *   \c        the character c, outside quotes
 *   "$@"      (as a whole word) one word for each ARG; NAME is $0
 * Anything else a shell would act on (pipes, redirections, variables,
 * globbing, comments, assignments, ...) is refused with exit code 2, so
 * that a command this program cannot run faithfully never runs at all.
 *
 * The first word names the program.  It is started with CreateProcessW,
 * which looks for it (adding ".exe") in the directory of this sh.exe, the
 * current directory, the system directories and then PATH.  git.exe looks
 * for sh.exe on PATH, where it puts its exec path (libexec/git-core) first:
 * sh.exe belongs there, next to git.exe and its dashed copies.  The program
 * gets this process's standard handles and environment; the exit code is
 * the program's, 127 when it cannot be found and 126 when it cannot be
 * started.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* A growable wide string. */
typedef struct {
  wchar_t *text;
  size_t length;
  size_t capacity;
} buffer;

static void fail_out_of_memory(void);

static void buffer_add(buffer *b, wchar_t c) {
  if (b->length + 2 > b->capacity) {
    size_t capacity = b->capacity ? b->capacity * 2 : 64;
    wchar_t *text = realloc(b->text, capacity * sizeof(wchar_t));
    if (!text) fail_out_of_memory();
    b->text = text;
    b->capacity = capacity;
  }
  b->text[b->length++] = c;
  b->text[b->length] = L'\0';
}

static void buffer_add_text(buffer *b, const wchar_t *text) {
  for (; *text; ++text) buffer_add(b, *text);
}

/* Writes UTF-8 to standard error, straight to the handle. */
static void say(const wchar_t *format, ...) {
  wchar_t wide[2048];
  char narrow[6144];
  va_list args;
  va_start(args, format);
  _vsnwprintf(wide, sizeof wide / sizeof wide[0] - 1, format, args);
  va_end(args);
  wide[sizeof wide / sizeof wide[0] - 1] = L'\0';
  int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow, sizeof narrow, NULL, NULL);
  if (size <= 1) return;
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), narrow, (DWORD)(size - 1), &written, NULL);
}

static void fail_out_of_memory(void) {
  say(L"sh: out of memory\n");
  ExitProcess(2);
}

static _Noreturn void refuse(const wchar_t *command, const wchar_t *why) {
  say(L"sh: this stand-in cannot run %ls: %ls\n", command, why);
  ExitProcess(2);
}

/* The words of the command, each an owned string. */
typedef struct {
  wchar_t **items;
  size_t count;
  size_t capacity;
} word_list;

static void words_add(word_list *words, const wchar_t *text) {
  if (words->count == words->capacity) {
    size_t capacity = words->capacity ? words->capacity * 2 : 8;
    wchar_t **items = realloc(words->items, capacity * sizeof(wchar_t *));
    if (!items) fail_out_of_memory();
    words->items = items;
    words->capacity = capacity;
  }
  wchar_t *copy = _wcsdup(text);
  if (!copy) fail_out_of_memory();
  words->items[words->count++] = copy;
}

static int is_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n'; }

/* Characters that mean something to sh outside quotes. */
static int is_shell_syntax(wchar_t c) { return c && wcschr(L"|&;<>()$`*?[{}", c) != NULL; }

/* Splits COMMAND into words; "$@" becomes ARGS (count of them: arg_count). */
static void split(const wchar_t *command, wchar_t **args, int arg_count, word_list *words) {
  const wchar_t *p = command;
  for (;;) {
    int new_line = 0;
    for (; is_blank(*p); ++p) new_line |= *p == L'\n';
    if (!*p) return;
    if (new_line && words->count) refuse(command, L"more than one command");
    if (*p == L'#') refuse(command, L"a comment");
    if (*p == L'~') refuse(command, L"a tilde expansion");
    if (*p == L'!' && (is_blank(p[1]) || !p[1])) refuse(command, L"a negated pipeline");
    if (wcsncmp(p, L"\"$@\"", 4) == 0 && (is_blank(p[4]) || !p[4])) {
      for (int i = 0; i < arg_count; ++i) words_add(words, args[i]);
      p += 4;
      continue;
    }
    buffer word = {0};
    int quoted = 0; /* an empty '' or "" is still a word */
    while (*p && !is_blank(*p)) {
      if (*p == L'\'') {
        quoted = 1;
        const wchar_t *end = wcschr(p + 1, L'\'');
        if (!end) refuse(command, L"an unterminated single quote");
        for (++p; p < end; ++p) buffer_add(&word, *p);
        ++p;
      } else if (*p == L'"') {
        quoted = 1;
        for (++p; *p != L'"'; ++p) {
          if (!*p) refuse(command, L"an unterminated double quote");
          if (*p == L'$' || *p == L'`') refuse(command, L"an expansion inside double quotes");
          if (*p == L'\\' && p[1] && wcschr(L"$`\"\\\n", p[1])) {
            ++p;
            if (*p == L'\n') continue; /* a line continuation */
          }
          buffer_add(&word, *p);
        }
        ++p;
      } else if (*p == L'\\') {
        if (!p[1]) refuse(command, L"a backslash at the end");
        if (p[1] != L'\n') buffer_add(&word, p[1]); /* \newline joins lines */
        p += 2;
      } else if (is_shell_syntax(*p)) {
        refuse(command, L"a shell operator or expansion");
      } else {
        if (*p == L'=' && words->count == 0) refuse(command, L"a variable assignment");
        buffer_add(&word, *p);
        ++p;
      }
    }
    if (word.length || quoted) words_add(words, word.length ? word.text : L"");
    free(word.text);
  }
}

/* Appends one argument quoted so that CommandLineToArgvW and the C runtime
 * give it back unchanged. */
static void quote_argument(buffer *line, const wchar_t *arg) {
  if (*arg && !wcspbrk(arg, L" \t\n\v\"")) {
    buffer_add_text(line, arg);
    return;
  }
  buffer_add(line, L'"');
  for (const wchar_t *p = arg;; ++p) {
    size_t backslashes = 0;
    while (*p == L'\\') {
      ++backslashes;
      ++p;
    }
    if (!*p) {
      /* Double them: the closing quote follows. */
      for (size_t i = 0; i < backslashes * 2; ++i) buffer_add(line, L'\\');
      break;
    }
    if (*p == L'"') {
      for (size_t i = 0; i < backslashes * 2 + 1; ++i) buffer_add(line, L'\\');
    } else {
      for (size_t i = 0; i < backslashes; ++i) buffer_add(line, L'\\');
    }
    buffer_add(line, *p);
  }
  buffer_add(line, L'"');
}

/* Leaves a console interrupt to the program, as sh does while it waits. */
static BOOL WINAPI ignore_interrupt(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

/* Splits this process's command line into arguments the way an MSYS2
 * program does, which is how git.exe quotes them for any "sh.exe" it finds
 * on PATH: an argument with blanks, \, ", ', {, ?, * or ~ is put in double
 * quotes, and inside them \ and " are written \\ and \".  The C runtime's
 * rules would keep both backslashes of \\.  A backslash before anything
 * else stays as it is, which also reads what the C runtime's quoting rules
 * produce (as Wine's do for a program started from Linux) unless two
 * backslashes stand together.  The program name follows CreateProcess's
 * rule: up to the next " when it starts with one, else up to a blank. */
static void read_command_line(word_list *args) {
  const wchar_t *p = GetCommandLineW();
  if (*p == L'"') {
    const wchar_t *end = wcschr(p + 1, L'"');
    p = end ? end + 1 : p + wcslen(p);
  } else {
    while (*p && *p != L' ' && *p != L'\t') ++p;
  }
  for (;;) {
    while (*p == L' ' || *p == L'\t') ++p;
    if (!*p) return;
    buffer arg = {0};
    int quoted = 0;
    int has_quotes = 0;
    for (; *p && (quoted || (*p != L' ' && *p != L'\t')); ++p) {
      if (*p == L'"') {
        quoted = !quoted;
        has_quotes = 1;
      } else if (*p == L'\\' && (p[1] == L'"' || (quoted && p[1] == L'\\'))) {
        buffer_add(&arg, *++p);
      } else {
        buffer_add(&arg, *p);
      }
    }
    if (arg.length || has_quotes) words_add(args, arg.length ? arg.text : L"");
    free(arg.text);
  }
}

int wmain(int argc, wchar_t **argv) {
  /* The C runtime's reading of the command line is not the one git.exe
   * writes for sh: see read_command_line. */
  (void)argc;
  (void)argv;
  word_list argument_list = {0};
  read_command_line(&argument_list);
  if (argument_list.count < 2 || wcscmp(argument_list.items[0], L"-c") != 0) {
    say(L"sh: this stand-in only runs  sh -c COMMAND [NAME [ARG...]]\n");
    return 2;
  }
  const wchar_t *command = argument_list.items[1];
  /* items[2] is $0; the rest are $1... */
  wchar_t **args = argument_list.count > 3 ? argument_list.items + 3 : NULL;
  int arg_count = argument_list.count > 3 ? (int)argument_list.count - 3 : 0;

  word_list words = {0};
  split(command, args, arg_count, &words);
  if (words.count == 0) return 0;

  buffer line = {0};
  for (size_t i = 0; i < words.count; ++i) {
    if (i) buffer_add(&line, L' ');
    quote_argument(&line, words.items[i]);
  }

  /* The child gets the three standard handles this process holds; they
   * must be inheritable for that. */
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE standard[3] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
  for (int i = 0; i < 3; ++i) {
    if (standard[i] && standard[i] != INVALID_HANDLE_VALUE) {
      SetHandleInformation(standard[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }

  /* Without a console of its own (git starts this one detached when it has
   * none), a console program would get a new console window. */
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL);
  if (console == INVALID_HANDLE_VALUE) {
    flags |= DETACHED_PROCESS;
  } else {
    CloseHandle(console);
  }

  SetConsoleCtrlHandler(ignore_interrupt, TRUE);
  PROCESS_INFORMATION process;
  BOOL started = FALSE;
  DWORD error = ERROR_SUCCESS;
  /* Wine now and then reports a child that died in its loader, before any
   * of its code ran, as ERROR_INTERNAL_ERROR: start it again, three times
   * in all. */
  for (int attempt = 1; !started && attempt <= 3; ++attempt) {
    memset(&process, 0, sizeof process);
    started = CreateProcessW(NULL, line.text, NULL, NULL, TRUE, flags, NULL, NULL, &startup, &process);
    error = started ? ERROR_SUCCESS : GetLastError();
    if (error != ERROR_INTERNAL_ERROR) break;
  }
  if (!started) {
    say(L"sh: %ls: cannot start (Windows error %lu)\n", words.items[0], (unsigned long)error);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 127 : 126;
  }
  CloseHandle(process.hThread);
  DWORD code = 1;
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.hProcess, &code)) {
    say(L"sh: %ls: lost track of the program (Windows error %lu)\n", words.items[0],
        (unsigned long)GetLastError());
    code = 126;
  }
  CloseHandle(process.hProcess);
  return (int)code;
}
