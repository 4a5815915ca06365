/*
 * Tests the steps between what a shell prints and what a user sees of it. Raw bytes are decoded
 * and stripped of escapes, filters then remove the end mark and the echoed command line, and the
 * display left over goes to a transcript that adds what is new. Further tests cover a command that
 * waits for input: which text is shown for it and when a waiting event is sent. The functions get
 * plain strings and structs, so no shell is started. What was already reported is held by the
 * caller, in a string or flag that must live from one check to the next.
 */
#include "shell/output.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "shell/end_mark.h"

namespace qmt {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 25 characters: the six letters BOTEND and 19 digits. The tests that cut the mark short count on
// these lengths.
constexpr std::string_view kMark = "BOTEND1734567890123456789";

struct TextCase {
  std::string name;
  // May hold zero bytes; such rows need the s suffix, since a plain literal would end at its first
  // zero.
  std::string in;
  std::string want;
};

// Zero bytes are removed when they make up at least an eighth of the text, which tells UTF-16 from
// UTF-8 with a stray zero. The long UTF-8 row has 24 bytes and one zero, below 24/8 = 3, so it
// stays as it is. The three-byte row stays too, although 3/8 rounds down to 0: very short input is
// left alone.
TEST(StripUTF16NullBytes, Table) {
  const std::vector<TextCase> cases = {
      {"empty", "", ""},
      {"three bytes unchanged", "a\0b"s, "a\0b"s},
      {"utf16le hello", "h\0e\0l\0l\0o\0"s, "hello"},
      {"one zero in a long utf-8 text is kept", "héllo wörld, ça va\0 ?"s, "héllo wörld, ça va\0 ?"s},
      {"no zeros", "plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripUTF16NullBytes(c.in), c.want) << c.name;
  // 16 bytes with 2 zeros (16/8 = 2): stripped; with 1 zero: kept.
  EXPECT_EQ(stripUTF16NullBytes("abcdefg\0ijklmn\0p"s), "abcdefgijklmnp");
  EXPECT_EQ(stripUTF16NullBytes("abcdefghijklmn\0p"s), "abcdefghijklmn\0p"s);
}

// Unlike the zero stripping above, this is a real conversion, so characters outside ASCII survive.
// The emoji's units D83D and DE00 combine to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes
// in UTF-8. Four bytes that would make two valid Chinese characters are still refused when no
// ASCII unit backs the guess that the chunk is UTF-16.
TEST(DecodeUtf16leChunk, Table) {
  struct Case {
    std::string name, in;
    // nullopt means that the chunk is not taken for UTF-16LE, which also holds for empty input.
    std::optional<std::string> want;
  } cases[] = {
      {"ascii message", "h\0i\0\r\0\n\0"s, "hi\r\n"},
      // 适用于 Linux（wsl.exe's own message in Chinese), with 一 (U+4E00, a zero low
      // byte) and an emoji's surrogate pair.
      {"chinese", "\x02\x90\x28\x75\x8e\x4e \0L\0i\0n\0u\0x\0\x00\x4e\x3d\xd8\x00\xde\r\0\n\0"s,
       "\xe9\x80\x82\xe7\x94\xa8\xe4\xba\x8e Linux\xe4\xb8\x80\xf0\x9f\x98\x80\r\n"},
      {"utf-8 has no zero byte", "\xe7\xac\x94\xe8\xae\xb0\n", std::nullopt},
      {"odd length", "h\0i\0\n", std::nullopt},
      {"a nul character", "h\0\0\0", std::nullopt},
      {"a lone surrogate", "\x3d\xd8h\0"s, std::nullopt},
      {"no ascii unit", "\x02\x90\x28\x75", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeUtf16leChunk(c.in), c.want) << c.name;
}

// The order of the steps shows in the results. Zero bytes must go before the escapes: in the
// UTF-16 row an ESC followed by a zero would otherwise count as a two-byte escape and leave the
// rest of the colour code behind. CR LF becomes one line end before a lone CR does, so "\r\r\n"
// gives two line ends, not three. A sequence without its end stays in the text, as more of it may
// still arrive.
TEST(NormalizeTerminalOutput, Table) {
  // Some literals are split in two, or write a digit as \x31, because a hex or octal escape takes
  // in the digits that follow it: "\xffb" would be a single escape.
  const std::vector<TextCase> cases = {
      {"empty", "", ""},
      {"line ends", "abc\r\ndef\rghi", "abc\ndef\nghi"},
      {"lone CR before LF pair", "a\r\r\nb", "a\n\nb"},
      {"colour", "\x1b[31mred\x1b[0m", "red"},
      {"cursor modes", "\x1b[?25lx\x1b[?25h", "x"},
      {"window title ended by bell", "\x1b]0;my title\x07rest", "rest"},
      {"hyperlink ended by ESC backslash", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"two-byte escape", "a\x1b=b\x1b>c", "abc"},
      {"charset selection kept", "\x1b(Bx", "\x1b(Bx"},
      {"unterminated CSI kept", "ab\x1b[12", "ab\x1b[12"},
      {"unterminated OSC kept", "\x1b]0;title", "\x1b]0;title"},
      {"invalid bytes dropped", "a\xff" "b\xc3", "ab"},
      {"overlong and surrogate dropped", "x\xc0\xafy\xed\xa0\x80z", "xyz"},
      {"valid multi-byte kept", "é 密码 🙂", "é 密码 🙂"},
      {"utf16 then escapes", "\x1b\0[\0\x31\0m\0o\0k\0"s, "ok"},
      {"escape with CR inside title", "\x1b]0;a\rb\x07" "c", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTerminalOutput(c.in), c.want) << c.name;
}

// The escape removal must mean exactly what a global replace of the pattern means; it
// is compared with RE2's own GlobalReplace on random texts made of the characters that
// matter to the pattern.
TEST(NormalizeTerminalOutput, EscapeRemovalMatchesGlobalReplace) {
  const RE2 pattern(R"(\x1b\[[0-9;?=>]*[a-zA-Z]|\x1b\][^\x07]*\x07|\x1b\][^\x1b]*\x1b\\|\x1b[^[\]()])");
  // é counts as two entries here, since characters are picked byte by byte; a text can therefore
  // hold half of it, which the loop below removes.
  const std::string alphabet = "\x1b\x07[]()\\;1?mAa\n é";
  // The fixed seed makes a failure repeatable with the same standard library. The distributions
  // may give other values in another one.
  std::mt19937 rng(12345);
  // Both bounds are inclusive, hence the - 1.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> len(0, 40);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // The length is drawn once, in the loop's first part; a length of 0 tests the empty text.
    for (int n = len(rng); n > 0; --n) text.push_back(alphabet[pick(rng)]);
    // Make the text valid UTF-8 and free of CRs first, as normalisation does.
    std::string prepared;
    for (size_t k = 0; k < text.size(); ++k) {
      if (static_cast<unsigned char>(text[k]) >= 0x80) {
        // Keeps the two bytes of é only when they stand together in the right order. For the bytes
        // C3 C3 A9 the first C3 is dropped and the other two are kept as é.
        if (k + 1 < text.size() && text.compare(k, 2, "é") == 0) {
          prepared += "é";
          ++k;
        }
        continue;
      }
      prepared.push_back(text[k]);
    }
    std::string want = prepared;
    RE2::GlobalReplace(&want, pattern, "");
    // Stops at the first difference instead of reporting up to 20000 of them, and prints the text
    // with its control characters escaped.
    ASSERT_EQ(normalizeTerminalOutput(prepared), want) << "text: " << testing::PrintToString(prepared);
  }
}

// Works on the lines of a screen rather than on raw bytes. The echoed command, the mark line and
// the prompt go, then the blank lines at both ends. A last line containing ">" is taken for a
// prompt even when it differs from the given one, while the same sign in an earlier line is
// output. Here a Write-Output line is dropped without holding the mark, which the display filters
// further down require.
TEST(CleanPowerShellOutput, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    // The prompt as the shell shows it; when empty it must not match lines by itself.
    std::string prompt;
    std::string want;
  };
  const std::string m(kMark);
  const std::vector<Case> cases = {
      {"powershell pwd",
       {"PS C:\\> pwd ; Write-Output ('" + m + ":' + 0)", "", "Path", "----", "C:\\work", "", m + ":0", "PS C:\\> "},
       "PS C:\\> ",
       "Path\n----\nC:\\work"},
      {"cmd cd",
       {"C:\\work>cd & call echo " + m + ":%^ERRORLEVEL%", "C:\\work", m + ":0", "", "C:\\work>"},
       "C:\\work>",
       "C:\\work"},
      {"write-output lines", {"> Write-Output 'x'", "  Write-Output 'y'", "out"}, "PS> ", "out"},
      {"last line with > dropped", {"a", "b > c"}, "PS> ", "a"},
      {"inner line with > kept", {"a > b", "c"}, "PS> ", "a > b\nc"},
      {"empty prompt drops nothing by itself", {"a", "b"}, "", "a\nb"},
      {"exit status mark dropped", {"out", "  " + m + ":-1073741819  "}, "PS> ", "out"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPowerShellOutput(c.lines, c.prompt, kMark), c.want) << c.name;
}

// A line of spaces and tabs counts as blank. Input with nothing else gives an empty vector, not
// one empty line.
TEST(TrimLines, RemovesOnlyOuterBlankLines) {
  // The parentheses round the expected vector keep the commas in its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(trimLines({"", " \t", "a", "", "b", "  ", ""}), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(trimLines({"", " "}), std::vector<std::string>{});
  EXPECT_EQ(trimLines({}), std::vector<std::string>{});
}

struct FilterCase {
  std::string name;
  std::string raw;
  std::string command;
  // The whole line written to the shell, command and mark printing together; empty when there is
  // none to drop.
  std::string echoed;
  // Expected from extractPartialOutput.
  std::string strict;
  // Expected from extractPartialOutputLoose, which keeps some lines the strict filter drops.
  std::string loose;
};

// The two filters differ in what they risk. The strict one drops a whole line that ends in the
// mark, so a prompt without a line end, "Password: " plus mark, is lost; the loose one keeps it,
// mark included. The strict filter keeps inner blank lines and trims line ends; the loose one does
// the opposite. A partial mark at the end is dropped by both once it is long enough to be told
// from output: ten characters go, the three of "BOT" stay.
TEST(DisplayFilters, Table) {
  const std::string m(kMark);
  // The doubled backslashes leave \n for the shell's printf to expand. Its leading line end puts
  // the mark on a line of its own even after output that lacks one.
  const std::string echoed = "ls -l ; printf '\\n%s:%s\\n' '" + m + "' \"$?\"";
  const std::vector<FilterCase> cases = {
      {"output then mark line", "file1\nfile2\n\n" + m + ":0\n", "ls -l", echoed, "file1\nfile2", "file1\nfile2"},
      {"exit status kept out", "oops\n" + m + ":127\n", "ls -l", echoed, "oops", "oops"},
      {"echoed line and command dropped", echoed + "\nls -l\nfile1", "ls -l", echoed, "file1", "file1"},
      {"command echo ignoring case (loose only)", "LS -L\nfile1", "ls -l", echoed, "LS -L\nfile1", "file1"},
      {"output without final newline before the mark", "Password: " + m + ":0", "x", "", "",
       "Password: " + m + ":0"},
      {"prompt waiting, no mark yet", "[sudo] password for alice: ", "sudo -n true", "", "[sudo] password for alice:",
       "[sudo] password for alice:"},
      {"inner blank lines kept by the strict filter only", "a\n\n b  \t\nc\n" + m + ":1", "x", "", "a\n\n b\nc",
       "a\n b  \t\nc"},
      {"mark commands dropped", "echo " + m + "\nWrite-Output '" + m + "'\nx Write-Output " + m + " y\nout", "x", "",
       "out", "x Write-Output " + m + " y\nout"},
      {"echo line ending in the mark", "echo hi " + m + ":0\nout", "x", "", "out", "out"},
      {"line mentioning the mark elsewhere", "see " + m + " here\nout", "x", "", "see " + m + " here\nout",
       "see " + m + " here\nout"},
      {"mark cut by a read: status missing", "out\n" + m + ":", "x", "", "out", "out"},
      {"mark cut by a read: mark incomplete", "out\n" + m.substr(0, 10), "x", "", "out", "out"},
      {"cut mark after a prompt", "Name? " + m.substr(0, 8), "x", "", "", ""},
      {"short text that merely starts like the mark", "out\nBOT", "x", "", "out\nBOT", "out\nBOT"},
      {"escapes and CRs cleaned first", "\x1b[32mok\x1b[0m\r\n" + m + ":0\r\n", "x", "", "ok", "ok"},
      {"empty", "  \n ", "x", "", "", ""},
      // Lines that only look like mark commands are output.
      {"first line looks like a mark command", "echo is a builtin\nWrite-Output writes\n" + m + ":0", "x", "",
       "echo is a builtin\nWrite-Output writes", "echo is a builtin\nWrite-Output writes"},
      {"mark only on a later line", "echo a\nb\necho c " + m + ":0\nd", "x", "", "echo a\nb\nd", "echo a\nb\nd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractPartialOutput(c.raw, c.command, kMark, c.echoed), c.strict) << "strict: " << c.name;
    EXPECT_EQ(extractPartialOutputLoose(c.raw, c.command, kMark, c.echoed), c.loose) << "loose: " << c.name;
  }
}

// The mark line of the POSIX kinds carries the shell's folder. Whatever the folder
// holds, and wherever a read boundary cuts the line, neither filter shows any of it;
// the echo of the line written for the run is dropped too.
TEST(DisplayFilters, MarkLineWithFolderNeverShows) {
  const std::string m(kMark);
  // Chosen to upset a simple parser: colons like the separators, outer blanks, quotes, line breaks
  // that split the mark line, and the mark itself inside the name.
  const std::string folders[] = {
      "/home/alice", " /tmp/a  b ", "/srv/a:b:", "/tmp/a&b/%PATH%", "/tmp/it's \"here\"",
      "/tmp/é/中文", "/", "/tmp/a\nb", "/tmp/a\rb", "/tmp/" + m,
  };
  for (std::string kind : {"bash", "fish", "ssh"}) {
    const std::string echoed = MarkedCommandLine(kind, "ls", m);
    for (const auto& folder : folders) {
      // The mark stands at both ends, so the folder's extent does not depend on the colons in its
      // name. The leading CR turns into a line end.
      const std::string printed = "\r" + m + ":0:" + folder + ":" + m + "\n";
      for (const std::string& before : {std::string("file1\n"), echoed + "\nfile1\n"}) {
        const std::string raw = before + printed;
        EXPECT_EQ(extractPartialOutput(raw, "ls", kMark, echoed), "file1") << kind << " " << folder;
        EXPECT_EQ(extractPartialOutputLoose(raw, "ls", kMark, echoed), "file1") << kind << " " << folder;
        // Cut anywhere once the mark's first characters have arrived (up to the line
        // break in a folder's name: the run is complete once that has arrived).
        const size_t breakAt = printed.find_first_of("\r\n", 1);
        // The search starts at 1 to pass the leading CR. Either way the longest cut ends just
        // before a line break: for "/" the line has 57 bytes, the break is at 56 and the last cut
        // is 56; for "/tmp/a\nb" the break is at 35, cuts is 36 and the last cut is 35.
        const size_t cuts = breakAt + 1 < printed.size() ? breakAt + 1 : printed.size();
        // Starts with the CR and the six letters of the mark; a shorter piece could be output.
        for (size_t cut = 1 + 6; cut < cuts; ++cut) {
          const std::string part = before + printed.substr(0, cut);
          EXPECT_EQ(snapshotDisplayOutput(part, "ls", kMark, echoed), "file1") << kind << " " << folder << " " << cut;
        }
      }
      // Nothing but the mark line: nothing to show, also for the loose filter.
      EXPECT_EQ(snapshotDisplayOutput(printed, "ls", kMark, echoed), "") << kind << " " << folder;
    }
  }
}

// An empty string is found in every line, so a mark search without a check for it would drop all
// output.
TEST(DisplayFilters, EmptyMarkDropsNothingByItself) {
  EXPECT_EQ(extractPartialOutput("a\nb", "x", "", ""), "a\nb");
  EXPECT_EQ(extractPartialOutputLoose("a\nb", "x", "", ""), "a\nb");
}

// The loose filter is a fallback for when the strict one leaves nothing. That brings the "Enter: "
// prompt back, at the price of showing the mark behind it.
TEST(SnapshotDisplayOutput, StrictThenLooseThenEmpty) {
  const std::string m(kMark);
  EXPECT_EQ(snapshotDisplayOutput("a\n" + m + ":0", "x", kMark, ""), "a");
  EXPECT_EQ(snapshotDisplayOutput("Enter: " + m + ":0", "x", kMark, ""), "Enter: " + m + ":0");
  EXPECT_EQ(snapshotDisplayOutput(m + ":0\n", "x", kMark, ""), "");
}

// Each call passes the whole display so far, not the new part; the builder compares it with the
// previous one and adds what follows.
TEST(TranscriptBuilder, GrowingDisplayIsAddedPieceByPiece) {
  TranscriptBuilder t("cmd");
  t.flushOutputDelta("a");
  t.flushOutputDelta("a\nb");
  t.flushOutputDelta("a\nb");  // unchanged: nothing
  t.flushOutputDelta("a\nb\nc\n \t");
  // As printed: one line each, no blank lines between the pieces.
  EXPECT_EQ(t.formatResult(0), "[Command]: cmd\n\na\nb\nc\n\n[Finished] Exit Code: 0");

  // A piece that continues the last line stays on it; blank lines printed are kept.
  TranscriptBuilder dots("build");
  // "compiling..." begins with "compiling", so only the dots are added and the line goes on. The
  // line end closing a piece must therefore not be fixed until the next piece is known.
  for (const char* display : {"compiling", "compiling...", "compiling... ok", "compiling... ok\n\nlinking"}) {
    dots.flushOutputDelta(display);
  }
  EXPECT_EQ(dots.outputText(), "compiling... ok\n\nlinking\n");
}

// The end of a run in one piece gives what the last flush and the result layout give.
TEST(TranscriptBuilder, FinishingInOnePieceMatchesFlushThenFormat) {
  struct Case {
    const char* name;
    std::vector<std::string> earlier;  // displays flushed during the run
    std::string last;                  // the final display
  };
  const std::vector<Case> cases = {
      {"nothing printed", {}, ""},
      {"only blanks", {}, " \n\t\n"},
      {"only the final display", {}, "a\nb\n"},
      {"the final display extends the last", {"a", "a\nb"}, "a\nb\nc\n"},
      {"continues the last line", {"compiling"}, "compiling... ok"},
      {"unchanged since the last", {"same"}, "same\n\n"},
      {"rewritten", {"10%"}, "20%"},
      {"blank after output", {"kept"}, ""},
  };
  for (const auto& c : cases) {
    // Both get the same history, so a difference can come only from the way the run is ended.
    TranscriptBuilder twoSteps("cmd"), onePiece("cmd");
    for (const auto& d : c.earlier) {
      twoSteps.flushOutputDelta(d);
      onePiece.flushOutputDelta(d);
    }
    twoSteps.flushOutputDelta(c.last);
    EXPECT_EQ(onePiece.finishResult(c.last, 3), twoSteps.formatResult(3)) << c.name;
  }
  // The input makes the builder forget the previous display, so "Password:" appears a second time,
  // followed by the new line.
  TranscriptBuilder withInput("login");
  withInput.flushOutputDelta("Password:");
  withInput.addInput("pw", true);
  EXPECT_EQ(withInput.finishResult("Password:\nwelcome", 0),
            "[Command]: login\n\nPassword:\n> **\nPassword:\nwelcome\n\n[Finished] Exit Code: 0");
}

// "20%" does not begin with "10%", so there is no common start to continue and it goes on a new
// line. An empty display adds nothing and removes nothing.
TEST(TranscriptBuilder, RewrittenDisplayIsAddedAgainInFull) {
  TranscriptBuilder t("p");
  t.flushOutputDelta("10%");
  t.flushOutputDelta("20%");
  t.flushOutputDelta("");
  EXPECT_EQ(t.outputText(), "10%\n20%\n");
}

TEST(TranscriptBuilder, InputsAreShownAndPasswordsMasked) {
  TranscriptBuilder t("login");
  t.flushOutputDelta("Password:");
  t.addInput("s3cr3t-pw", true);
  t.flushOutputDelta("Password:");  // after an input the same display comes again
  // One star per character, not per byte: these four characters take eight bytes in UTF-8 and give
  // four stars.
  t.addInput("密码ab", true);
  t.addInput("yes", false);
  EXPECT_EQ(t.outputText(), "Password:\n> *********\nPassword:\n> ****\n> yes\n");
  // Cleared by the input, which is why the repeated prompt above was added again.
  EXPECT_EQ(t.lastDisplay(), "");
}

TEST(TranscriptBuilder, ResultLayout) {
  TranscriptBuilder cd("cd");
  cd.flushOutputDelta("C:\\work");
  EXPECT_EQ(cd.formatResult(0), "[Command]: cd\n\nC:\\work\n\n[Finished] Exit Code: 0");
  // Formatting a second time with another status changes just the last line; the collected output
  // is not altered.
  EXPECT_EQ(cd.formatResult(2), "[Command]: cd\n\nC:\\work\n\n[Finished] Exit Code: 2");

  TranscriptBuilder empty("");
  EXPECT_EQ(empty.formatResult(0), "[Command]: \n\n[Finished] Exit Code: 0");

  TranscriptBuilder slow("sleep 60");
  // An error takes the place of the exit code, so the -1 does not appear.
  EXPECT_EQ(slow.formatResult(-1, formatTimeoutError(seconds(30))),
            "[Command]: sleep 60\n\n[Finished]: 命令超时（30s）");
  Error joined(formatTimeoutError(seconds(30)).message() + "；stdin 不可用");
  EXPECT_EQ(slow.formatResult(-1, joined), "[Command]: sleep 60\n\n[Finished]: 命令超时（30s）；stdin 不可用");
}

// From one second up, smaller units are written even when zero, as in "1h0m0s"; below that a
// single unit is used. Trailing zeros of a fraction are left out: 3661 s and 1 ms is 1 h, 1 min
// and 1.001 s.
TEST(FormatDuration, Table) {
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {nanoseconds(0), "0s"},
      {seconds(1), "1s"},
      {seconds(30), "30s"},
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {seconds(120), "2m0s"},
      {seconds(3600), "1h0m0s"},
      {seconds(3661) + milliseconds(1), "1h1m1.001s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(500), "500ms"},
      {std::chrono::microseconds(1500), "1.5ms"},
      {std::chrono::microseconds(2), "2µs"},
      {nanoseconds(999), "999ns"},
      {seconds(-30), "-30s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << want;
  EXPECT_EQ(formatTimeoutError(seconds(1)).message(), "命令超时（1s）");
  EXPECT_EQ(formatTimeoutError(seconds(90)).message(), "命令超时（1m30s）");
}

// The word alone is not enough: "password incorrect" is a message, not a question. Blanks and a
// line end after the colon do not matter, and the Chinese prompt needs no colon.
TEST(PasswordLikePrompt, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[sudo] password for alice:", true},
      {"Password: ", true},
      {"Enter passphrase for key '/home/u/.ssh/id_ed25519':", true},
      {"请输入密码", true},
      {"Password for 'https://u@example.com':", true},
      {"Enter password for user bob:\n", true},
      {"Continue? [y/N]", false},
      {"password incorrect", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(passwordLikePrompt(text), want) << text;
}

// A display that is not blank wins. Otherwise the raw output goes through the filters, and if they
// leave nothing, as with a bare mark line, the raw text is shown with escapes and outer blanks
// removed, since an empty display would say nothing to the user.
TEST(ResolveWaitingDisplay, FallsBackStepByStep) {
  const std::string m(kMark);
  EXPECT_EQ(resolveWaitingDisplay("shown", "raw", "x", kMark, ""), "shown");
  EXPECT_EQ(resolveWaitingDisplay(" \n", "Name? " + m + ":0", "x", kMark, ""), "Name? " + m + ":0");
  EXPECT_EQ(resolveWaitingDisplay("", "  \x1b[1m" + m + ":0  ", "x", kMark, ""), m + ":0");
}

class NotifyWaiting : public testing::Test {
 protected:
  // Builds a check that is just due: 30 idle ticks reach the threshold of 30. Each test then
  // changes the one condition it is about.
  WaitingCheck Check(std::string_view display, const RunObserver* observer) {
    WaitingCheck c;
    c.observer = observer;
    c.runId = "run-1";
    c.command = "read x";
    c.display = display;
    c.raw = display;
    c.mark = kMark;
    c.idleTicks = 30;
    c.thresholdTicks = 30;
    c.unreadBytes = display.size();
    return c;
  }
  std::vector<WaitingEvent> events_;
  RunObserver observer_{[this](const WaitingEvent& e) { events_.push_back(e); }};
  // The text reported last, passed by reference to each call; googletest makes a new fixture for
  // each test, so it starts empty.
  std::string last_;
};

TEST_F(NotifyWaiting, ReportsOncePerWaitingText) {
  EXPECT_TRUE(notifyWaitingIfNeeded(Check("Continue? [y/N]", &observer_), last_));
  EXPECT_FALSE(notifyWaitingIfNeeded(Check("Continue? [y/N]", &observer_), last_));
  EXPECT_TRUE(notifyWaitingIfNeeded(Check("Password:", &observer_), last_));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].InteractiveID, "run-1");
  EXPECT_EQ(events_[0].Command, "read x");
  EXPECT_EQ(events_[0].Partial, "Continue? [y/N]");
  EXPECT_EQ(events_[0].Hint, "idle");
  EXPECT_EQ(events_[1].Hint, "password");
  EXPECT_EQ(last_, "Password:");
}

// One tick short, no unread bytes, or a blank display each prevent the report. last_ must stay
// empty then, or the same text would be held back once it is due.
TEST_F(NotifyWaiting, WaitsForTheThresholdAndForOutput) {
  WaitingCheck early = Check("Name?", &observer_);
  early.idleTicks = 29;
  EXPECT_FALSE(notifyWaitingIfNeeded(early, last_));
  WaitingCheck nothing = Check("Name?", &observer_);
  nothing.unreadBytes = 0;
  EXPECT_FALSE(notifyWaitingIfNeeded(nothing, last_));
  WaitingCheck blank = Check("", &observer_);
  EXPECT_FALSE(notifyWaitingIfNeeded(blank, last_));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(last_, "");
}

// Remembering the text does not depend on a callback being set; the second call returns false as
// usual.
TEST_F(NotifyWaiting, ObserverWithoutCallbackStillRemembersTheText) {
  RunObserver silent;
  EXPECT_TRUE(notifyWaitingIfNeeded(Check("Name?", &silent), last_));
  EXPECT_EQ(last_, "Name?");
  EXPECT_FALSE(notifyWaitingIfNeeded(Check("Name?", &silent), last_));
}

TEST_F(NotifyWaiting, WithoutObserverWritesTheConsole) {
  testing::internal::CaptureStdout();
  WaitingCheck c = Check("Name?", nullptr);
  // With 0 the message falls back to 3 seconds.
  c.idleHintSeconds = 0;
  EXPECT_TRUE(notifyWaitingIfNeeded(c, last_));
  // The text has to change as well, since a repeated one would be held back by last_.
  c.display = c.raw = "Age?";
  c.idleHintSeconds = 5;
  EXPECT_TRUE(notifyWaitingIfNeeded(c, last_));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[shell] 3s 无新输出，当前内容："), std::string::npos) << out;
  EXPECT_NE(out.find("[shell] 5s 无新输出，当前内容："), std::string::npos) << out;
  EXPECT_NE(out.find("Name?"), std::string::npos) << out;
  EXPECT_EQ(last_, "Age?");
}

// Asking whether the command reads input is kept rare: ticks 29, 31 and 39 take no look, 30 and 40
// do. The look at 30 finds no reader, so nothing is reported and the one at 40 can still succeed;
// after that the flag prevents a further look at 50, which leaves the count at 2.
TEST_F(NotifyWaiting, SilentWaitIsAskedOnlyWhenTheOutputShowsNothing) {
  int looks = 0;
  bool reading = true, reported = false;
  auto readsInput = [&] {
    ++looks;
    return reading;
  };
  WaitingCheck c = Check("", &observer_);
  c.unreadBytes = 0;
  for (int idle : {29, 31, 39}) {  // before the threshold, then between looks
    c.idleTicks = idle;
    EXPECT_FALSE(notifySilentWaitIfNeeded(c, readsInput, reported)) << idle;
  }
  EXPECT_EQ(looks, 0);
  reading = false;
  c.idleTicks = 30;
  EXPECT_FALSE(notifySilentWaitIfNeeded(c, readsInput, reported));
  reading = true;
  c.idleTicks = 40;
  EXPECT_TRUE(notifySilentWaitIfNeeded(c, readsInput, reported));
  c.idleTicks = 50;
  EXPECT_FALSE(notifySilentWaitIfNeeded(c, readsInput, reported));  // reported already
  EXPECT_EQ(looks, 2);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].Partial, "");
  EXPECT_EQ(events_[0].Hint, "idle");

  // Output that shows the wait is notifyWaitingIfNeeded's; no look is taken.
  reported = false;
  WaitingCheck shown = Check("Name?", &observer_);
  EXPECT_FALSE(notifySilentWaitIfNeeded(shown, readsInput, reported));
  EXPECT_EQ(looks, 2);
  // Without a function to ask, a silent wait cannot be told from a busy command, so nothing is
  // reported.
  EXPECT_FALSE(notifySilentWaitIfNeeded(c, nullptr, reported));
}

}  // namespace
}  // namespace qmt
