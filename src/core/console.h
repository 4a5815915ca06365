#pragma once
// The coloured console log on standard output, the debug switch, and the standard
// logger for start-up failures.
//
// A console line is: [time prefix "HH:MM:SS.mmm "] [caller prefix "file.cpp:42 "]
// colour sequence, text, "\033[0m". The whole line goes out in one write(2), so lines
// of different threads never interleave within a line. Both prefixes are on in debug
// mode only. Never pass secrets (passwords, API keys) to these functions.
//
// Usage (fmt "{}" placeholders):
//   ColorPrintf(Color::kRed, "保存语言配置失败: {}\n", err.message());
//   ColorPrintln(Color::kGreen, "database connected", version);
#include <fmt/format.h>

#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qmt {

enum class Color { kRed, kYellow, kGreen, kCyan };

// The ANSI sequence written before a line of this colour ("\033[31m" for red, ...).
std::string_view ColorSequence(Color color);
inline constexpr std::string_view kColorReset = "\033[0m";

// Debug mode: false at start, set at most once by the entry before any other thread
// starts, read-only afterwards (so no lock). Turns on both console-line prefixes.
void SetDebugMode();
bool IsDebugMode();

// True when `arg` is one of the debug switches "-d", "debug", "-debug", "--debug"
// (exact, case-sensitive).
bool IsDebugSwitch(std::string_view arg);
// Scans argv[1..] in order; the first debug switch calls SetDebugMode and ends the
// scan. Every other argument is ignored.
void InitDebugFromArgs(int argc, const char* const* argv);

// Builds one console line (exposed for tests; the print functions use it with the
// current prefix switches).
std::string BuildConsoleLine(Color color, std::string_view text, const std::source_location& where,
                             bool timePrefix, bool callerPrefix);
// Writes an already built line to standard output in one write.
void WriteConsoleLine(std::string_view line);
// Builds and writes a line with the current switches.
void ColorPrintText(Color color, std::string_view text, const std::source_location& where);

// A format string that remembers where it was written, so ColorPrintf can print the
// caller's file and line without a macro.
template <class... Args>
struct LocatedFormat {
  template <class S>
  consteval LocatedFormat(const S& s, std::source_location where = std::source_location::current())
      : format(s), where(where) {}
  fmt::format_string<Args...> format;
  std::source_location where;
};

// The format filled with the arguments; add "\n" yourself, as with printf.
template <class... Args>
void ColorPrintf(Color color, LocatedFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  ColorPrintText(color, fmt::format(format.format, std::forward<Args>(args)...), format.where);
}

// The values (anything fmt can format) joined by single spaces, then a line break.
template <class... Args>
struct ColorPrintln {
  ColorPrintln(Color color, Args&&... args, std::source_location where = std::source_location::current()) {
    std::string text;
    bool first = true;
    ((text += (first ? "" : " "), text += fmt::format("{}", std::forward<Args>(args)), first = false), ...);
    text += '\n';
    ColorPrintText(color, text, where);
  }
};
template <class... Args>
ColorPrintln(Color, Args&&...) -> ColorPrintln<Args...>;

// Removes terminal escape sequences: CSI (ESC "[" digits/";?=>" then one letter), OSC
// (ESC "]" ... up to and including BEL, or ESC "\"), and two-character escapes (ESC and
// any character other than "[", "]", "(", ")").
std::string StripAnsi(std::string_view text);

// The standard logger: "YYYY/MM/DD HH:MM:SS " + text + "\n" on standard error.
void LogPrint(std::string_view text);
// LogPrint, then exit status 1. Used for fatal start-up errors.
[[noreturn]] void LogFatal(std::string_view text);

}  // namespace qmt
