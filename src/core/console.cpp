/*
 * Prints coloured lines on standard output and dated log lines on standard error, and strips
 * escape sequences from text. ColorPrintText has BuildConsoleLine put the whole line together in
 * memory and then passes it to WriteAll, which LogPrint uses as well. The three flags link the
 * debug switch to the prefixes; StripAnsi works on its argument alone.
 */
#include "core/console.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "platform/local_time.h"

namespace qmt {
namespace {

// Written once by the entry before other threads start; read-only afterwards.
bool gDebugMode = false;
// Handed to BuildConsoleLine as arguments, so a test can ask for either prefix without debug mode.
bool gTimePrefix = false;
bool gCallerPrefix = false;

// write may take fewer bytes than offered: if 10 of 25 go out, the loop offers the other 15.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console is not an error worth reporting anywhere
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::tm LocalTime(std::time_t t) { return platform::ToLocalTime(t).tm; }

}  // namespace

std::string_view ColorSequence(Color color) {
  switch (color) {
    case Color::kRed: return "\033[31m";
    case Color::kYellow: return "\033[33m";
    case Color::kGreen: return "\033[32m";
    case Color::kCyan: return "\033[36m";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

void SetDebugMode() {
  gDebugMode = true;
  gTimePrefix = true;
  gCallerPrefix = true;
}

bool IsDebugMode() { return gDebugMode; }

bool IsDebugSwitch(std::string_view arg) {
  return arg == "-d" || arg == "debug" || arg == "-debug" || arg == "--debug";
}

void InitDebugFromArgs(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    // The null check comes first because a string_view must not be made from a null pointer.
    if (argv[i] && IsDebugSwitch(argv[i])) {
      SetDebugMode();
      return;
    }
  }
}

std::string BuildConsoleLine(Color color, std::string_view text, const std::source_location& where,
                             bool timePrefix, bool callerPrefix) {
  std::string line;
  if (timePrefix) {
    auto now = std::chrono::system_clock::now();
    // Milliseconds within the current second: a count of 12345678 gives 678.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm = LocalTime(std::chrono::system_clock::to_time_t(now));
    line += fmt::format("{:02}:{:02}:{:02}.{:03} ", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  }
  if (callerPrefix) {
    std::string_view file = where.file_name();
    if (file.empty() || where.line() == 0) {
      line += "unknown:0 ";
    } else {
      line += fmt::format("{}:{} ", std::filesystem::path(file).filename().string(), where.line());
    }
  }
  // Follows the prefixes, which therefore stay uncoloured.
  line += ColorSequence(color);
  line += text;
  line += kColorReset;
  return line;
}

void WriteConsoleLine(std::string_view line) { WriteAll(STDOUT_FILENO, line); }

void ColorPrintText(Color color, std::string_view text, const std::source_location& where) {
  WriteConsoleLine(BuildConsoleLine(color, text, where, gTimePrefix, gCallerPrefix));
}

std::string StripAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto isParam = [](char c) { return (c >= '0' && c <= '9') || c == ';' || c == '?' || c == '=' || c == '>'; };
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (i < s.size()) {
    // An escape character at the very end has nothing after it to judge by and is kept as text.
    if (s[i] != '\033' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    char next = s[i + 1];
    if (next == '[') {
      size_t j = i + 2;
      while (j < s.size() && isParam(s[j])) ++j;
      // In "\033[1;31mred" j stops at the 'm' and copying goes on at the 'r'. If the letter is
      // missing, control falls through to the end of the loop, which keeps the escape character,
      // and the rest is copied as text.
      if (j < s.size() && isLetter(s[j])) {
        i = j + 1;
        continue;
      }
    } else if (next == ']') {
      // Up to and including BEL, or ESC "\".
      size_t j = i + 2;
      bool closed = false;
      for (; j < s.size(); ++j) {
        if (s[j] == '\a') {
          j += 1;
          closed = true;
          break;
        }
        if (s[j] == '\033' && j + 1 < s.size() && s[j + 1] == '\\') {
          j += 2;
          closed = true;
          break;
        }
      }
      // Without an end mark the sequence is kept; dropping it would swallow the rest of the text.
      if (closed) {
        i = j;
        continue;
      }
    } else if (next != '(' && next != ')') {
      // The second character may be a multi-byte UTF-8 sequence; drop all of it.
      size_t j = i + 2;
      // A byte from 0xc0 up starts a multi-byte character, and those of the form 10xxxxxx continue
      // it. For "é" (c3 a9) both go; a lone a9 would be invalid UTF-8.
      if (static_cast<unsigned char>(next) >= 0xc0) {
        while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xc0) == 0x80) ++j;
      }
      i = j;
      continue;
    }
    // Not a complete sequence: keep the escape character as text.
    out += s[i++];
  }
  return out;
}

void LogPrint(std::string_view text) {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm = LocalTime(now);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += text;
  // Text that brings its own line break does not get a second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteAll(STDERR_FILENO, line);
}

void LogFatal(std::string_view text) {
  LogPrint(text);
  // Skips destructors and exit handlers, which could hang or fail half-way through a start. The
  // message is not lost, since LogPrint writes without a buffer.
  std::_Exit(1);
}

}  // namespace qmt
