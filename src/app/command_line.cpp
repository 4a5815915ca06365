/*
 * Reads the arguments in one pass from left to right and builds the help and version texts. Plain
 * switches are tried first, then optionValue for --data and --port; an argument that matches none
 * of them falls through. The first bad value ends the parse, even after --help, and a repeated
 * option keeps its last value.
 */
#include "app/command_line.h"

#include <charconv>

#include <fmt/format.h>

#include "version.h"  // generated: QMT_VERSION, QMT_COMMIT

namespace qmt::app {
namespace {

bool isDebugSwitch(const std::string& a) { return a == "-d" || a == "debug" || a == "-debug" || a == "--debug"; }

// "--name VALUE" or "--name=VALUE": the value, advancing `i` past it; none when `a` is
// not this option. Error: the option ends the line without its value.
Result<std::optional<std::string>> optionValue(const std::vector<std::string>& args, size_t& i,
                                               std::string_view name) {
  const std::string& a = args[i];
  if (a == name) {
    if (i + 1 >= args.size()) return Fail(Error::Invalid(fmt::format("option {} needs a value", name)));
    // Moving i makes the caller's loop skip the value, whatever it looks like: "--data --help"
    // names a folder "--help" and does not ask for help.
    return std::optional<std::string>(args[++i]);
  }
  // The '=' must follow the name directly, so "--database=x" is not taken for --data. "--data="
  // gives an empty value, not none.
  if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
    return std::optional<std::string>(a.substr(name.size() + 1));
  }
  return std::optional<std::string>();
}

}  // namespace

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      cl.help = true;
    } else if (a == "--version" || a == "-V") {
      cl.version = true;
    } else if (a == "--no-window") {
      cl.noWindow = true;
    } else if (isDebugSwitch(a)) {
      cl.debug = true;
    } else if (auto data = optionValue(args, i, "--data"); !data) {
      // The outer Result is tested here and the inner optional in the next branch. --port is tried
      // only when --data gave none, and i has not moved then.
      return Fail(data.error());
    } else if (*data) {
      // An empty dataFolder stands for an option that was not given, so an empty value must not be
      // stored.
      if (data->value().empty()) return Fail(Error::Invalid("option --data needs a folder"));
      cl.dataFolder = **data;
    } else if (auto port = optionValue(args, i, "--port"); !port) {
      return Fail(port.error());
    } else if (*port) {
      const std::string& text = **port;
      unsigned value = 0;
      auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
      // from_chars stops without an error at the first character that is no digit, so "80x" gives
      // 80 and only the end pointer shows the rest. The range is checked before the cast, which
      // would turn 65536 into 0.
      if (err != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
        return Fail(Error::Invalid(fmt::format("option --port needs a port from 1 to 65535, not \"{}\"", text)));
      }
      cl.port = static_cast<unsigned short>(value);
    }
  }
  return cl;
}

std::string HelpText(const std::string& program) {
  // The placeholders are filled in order, the program's name and then the port; a literal brace in
  // this text would have to be doubled.
  return fmt::format(
      "Usage: {} [options]\n"
      "Quillmate, a desktop AI command-line assistant: a local server on 127.0.0.1 with\n"
      "its front end in a window of its own (or in a browser).\n"
      "\n"
      "Options:\n"
      "  --data DIR    keep settings, database, attachments and front-end files in DIR\n"
      "                (default: ./data, and html/ beside it, under the working folder)\n"
      "  --port N      serve on 127.0.0.1:N (default {})\n"
      "  --no-window   serve only, and open the address in a browser; Ctrl+C ends it\n"
      "  -d, --debug   debug mode: timed console lines, provider traces, developer tools\n"
      "  -h, --help    show this text\n"
      "  -V, --version show the version and the commit it was built from\n",
      program, kDefaultPort);
}

std::string VersionText() { return fmt::format("Quillmate {} (commit {})\n", QMT_VERSION, QMT_COMMIT); }

}  // namespace qmt::app
