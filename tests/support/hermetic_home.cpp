#include "hermetic_home.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qmt::testing {
namespace {

namespace fs = std::filesystem;

// Variables naming a file a shell or a tool reads at start, or a service of the user's
// session, that the machine would otherwise bring into a test.
constexpr const char* kUnset[] = {"BASH_ENV",     "ENV",           "ZDOTDIR",        "INPUTRC",
                                  "HISTFILE",     "PROMPT_COMMAND", "SSH_AUTH_SOCK", "SSH_AGENT_PID",
                                  "DBUS_SESSION_BUS_ADDRESS"};
// Prefixes of variables of the user's own tools (pyenv, a virtualenv).
constexpr const char* kUnsetPrefixes[] = {"PYENV_", "VIRTUAL_ENV", "BASH_FUNC_"};

void SetVar(const char* name, const fs::path& value) {
  if (::setenv(name, value.c_str(), 1) != 0) throw std::runtime_error(std::string("setenv ") + name + " failed");
}

void UnsetByPrefix(const char* prefix) {
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with(prefix)) continue;
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& n : names) ::unsetenv(n.c_str());
}

}  // namespace

HermeticHome::HermeticHome() : owner_(::getpid()) {
  std::string tmpl = (fs::temp_directory_path() / "qmt-home-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp for the test home failed");
  path_ = tmpl;
  // Readable by others: the test sshd logs its password user in with this home too.
  fs::permissions(path_, fs::perms(0755));
  for (const char* rc : {".bashrc", ".profile"}) std::ofstream(path_ / rc).close();
  const std::pair<const char*, const char*> xdg[] = {{"XDG_CONFIG_HOME", ".config"},
                                                     {"XDG_CACHE_HOME", ".cache"},
                                                     {"XDG_DATA_HOME", ".local/share"},
                                                     {"XDG_STATE_HOME", ".local/state"}};
  SetVar("HOME", path_);
  for (const auto& [name, sub] : xdg) {
    fs::create_directories(path_ / sub);
    SetVar(name, path_ / sub);
  }
  // The runtime folder must belong to the user alone (sockets of chromium, WebKitGTK).
  fs::create_directories(path_ / ".run");
  fs::permissions(path_ / ".run", fs::perms::owner_all);
  SetVar("XDG_RUNTIME_DIR", path_ / ".run");
  // The accessibility bus: left alone, the window's web view asks the session bus for
  // it, which starts a bus daemon of its own that outlives the test. An address where
  // nothing listens keeps accessibility off, and nothing is started.
  SetVar("AT_SPI_BUS_ADDRESS", "unix:path=" + (path_ / ".run/no-accessibility-bus").string());
  SetVar("NO_AT_BRIDGE", "1");
  for (const char* name : kUnset) ::unsetenv(name);
  for (const char* prefix : kUnsetPrefixes) UnsetByPrefix(prefix);
}

HermeticHome::~HermeticHome() {
  if (::getpid() != owner_) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace qmt::testing
