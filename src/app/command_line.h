#pragma once
// The program's command line: where its data lives, the port, the window and debug mode.
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace qmt::app {

inline constexpr unsigned short kDefaultPort = 7005;

struct CommandLine {
  bool help = false;
  bool version = false;
  bool debug = false;       // "-d", "debug", "-debug" or "--debug"
  bool noWindow = false;    // serve only; a browser is the front end
  std::string dataFolder;   // --data DIR; empty: "data" under the working folder
  unsigned short port = kDefaultPort;
};

// Reads the arguments after the program's name. "--data DIR" and "--port N" also take
// the forms "--data=DIR" and "--port=N". Arguments that are no option of the program are
// ignored, as they always were. Error kInvalid, one line for the user: an option without
// its value, an empty folder, a port outside 1..65535.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// The text of --help.
std::string HelpText(const std::string& program);
// The text of --version: name, version and the commit the program was built from.
std::string VersionText();

}  // namespace qmt::app
