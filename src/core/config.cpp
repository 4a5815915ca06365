/*
 * Holds the process-wide settings in one store behind a reader-writer lock and writes them to
 * data/config/config.json under the root. InitConfig comes first: it sets the root, opens the
 * secret box, then loads, repairs and saves the settings; SyncStartupConfig later completes a
 * write it left unsynced. Getters copy values out under the shared lock, and setters pass a change
 * to UpdateConfig, which edits a copy under the exclusive lock. Secrets that could be opened are
 * plain text in memory and are sealed on a copy just before each write.
 */
#include "core/config.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "core/atomic_file.h"
#include "core/console.h"
#include "core/json_parse.h"
#include "core/model_capabilities.h"
#include "core/secret.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/local_time.h"

namespace qmt {
namespace {

// The process-wide store. `mu` guards every member and every save of the file.
struct Store {
  // Not recursive: code that runs under it, such as a callback given to UpdateConfig or
  // ReadLocked, must not call a function here that locks it again.
  std::shared_mutex mu;
  Config config;                    // guarded by mu
  std::filesystem::path root = ".";  // guarded by mu
  SecretBox box;                    // guarded by mu; replaced only by InitConfig
  bool syncPending = false;         // guarded by mu: the start wrote config.json unsynced
};

// A function-local static is built on the first call, and the language makes that safe when
// several threads arrive together.
Store& TheStore() {
  static Store store;
  return store;
}

std::filesystem::path ConfigDir(const std::filesystem::path& root) { return root / "data" / "config"; }
std::filesystem::path ConfigFile(const std::filesystem::path& root) { return ConfigDir(root) / "config.json"; }

// Seals in place and stops at the first failure, which leaves the earlier fields sealed and the
// later ones plain, so a failed config should be dropped. DecryptAll walks the same fields; a new
// secret field has to be added to both.
Status EncryptAll(const SecretBox& box, Config& config) {
  auto seal = [&](std::string& field) -> Status {
    auto sealed = box.Encrypt(field);
    if (!sealed) return Fail(sealed.error());
    field = std::move(*sealed);
    return {};
  };
  for (auto& h : config.sshList) {
    if (auto s = seal(h.password); !s) return s;
  }
  if (auto s = seal(config.postgresql.password); !s) return s;
  if (auto s = seal(config.proxy.password); !s) return s;
  for (auto& p : config.llmList) {
    if (auto s = seal(p.apiKey); !s) return s;
  }
  for (auto& m : config.mcpServers) {
    // Each value in these two maps is treated as a secret, while the names stay readable in the
    // file.
    for (auto* values : {&m.env, &m.headers}) {
      for (auto& [name, value] : *values) {
        if (auto s = seal(value); !s) return s;
      }
    }
  }
  return {};
}

// A secret that does not open stays as its "enc:" text (and is written back unchanged).
void DecryptAll(const SecretBox& box, Config& config) {
  auto open = [&](std::string& field) {
    if (auto plain = box.Decrypt(field)) field = std::move(*plain);
  };
  for (auto& h : config.sshList) open(h.password);
  open(config.postgresql.password);
  open(config.proxy.password);
  for (auto& p : config.llmList) open(p.apiKey);
  for (auto& m : config.mcpServers) {
    for (auto* values : {&m.env, &m.headers}) {
      for (auto& [name, value] : *values) open(value);
    }
  }
}

// REQUIRES: store.mu held (shared is enough: the file write is serialised because every
// writer of the record holds it exclusively, and SaveConfig takes it exclusively).
// `unless`: the file's present text, when known; the file is not written again when
// the new text is the same (a start-up with nothing to change then costs no sync).
Status SaveLocked(const Store& store, const std::string* unless = nullptr, WriteSync sync = WriteSync::kDurable) {
  // Sealing works on a copy because the live settings must stay readable to the getters. If one
  // secret cannot be sealed, the function returns before the file is touched.
  Config copy = store.config;
  if (auto s = EncryptAll(store.box, copy); !s) return s;
  std::string text = WriteIndentedJson(ToJson(copy));
  if (unless && *unless == text) return {};
  if (auto s = MakeDirs(ConfigDir(store.root), kPrivateDirMode); !s) return s;
  return WriteFileAtomic(ConfigFile(store.root), text, kPrivateFileMode, sync);
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  const auto local = platform::ToLocalTime(t);
  const std::tm& tm = local.tm;
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = local.utcOffsetSeconds;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first, since dividing a negative offset would put a minus into the hours and
  // the minutes. An offset of -12600 seconds becomes 12600, then 3 hours and 1800 / 60 = 30
  // minutes: "-03:30".
  off = std::labs(off);
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// Runs f under the shared lock and returns its result by value. That result must not hold a
// pointer or view into the settings, because the lock is gone once the caller has it.
template <class F>
auto ReadLocked(F&& f) {
  Store& s = TheStore();
  std::shared_lock lock(s.mu);
  return f(s.config);
}

}  // namespace

// Repairs each field by itself: a width of -5 with a height of 800 becomes 1100 by 800. There is
// no upper bound.
void DesktopConfig::Valid() {
  if (width <= 0) width = 1100;
  if (height <= 0) height = 750;
  if (uiScale <= 0) uiScale = 1.0;
}

void BrowserConfig::Valid() {
  if (debugPort <= 0) debugPort = 9222;
  if (width <= 0) width = 1024;
  if (height <= 0) height = 768;
}

// Zero does not mean "no limit" here; a maxAgeDays of 0 becomes 7.
void CheckpointConfig::Valid() {
  if (maxAgeDays < 1) maxAgeDays = 7;
  if (maxTotalMb < 1) maxTotalMb = 1024;
  if (maxFileMb < 1) maxFileMb = 10;
}

// Fills in what is empty or below its minimum and leaves other values alone, except the origins,
// which are rewritten in normal form. An unknown but non-empty dbType passes through unchanged.
void applyConfigDefaults(Config& c) {
  if (c.dbType.empty()) c.dbType = "sqlite3";
  if (c.sqlite.path.empty()) c.sqlite.path = std::string(kDefaultSQLitePath);
  if (c.commandTimeout < 1) c.commandTimeout = 30;
  if (c.commandIdleHint < 1) c.commandIdleHint = 3;
  if (c.aiMaxStep < 1) c.aiMaxStep = 100;
  c.desktop.Valid();
  c.browser.Valid();
  c.checkpoint.Valid();
  c.allowedOrigins = NormalizeOrigins(c.allowedOrigins);
}

// The order matters: the directory must exist before the file is created, and the box must be
// ready before secrets are opened. A failure on the way leaves the previous settings in memory,
// though the root and perhaps the box are already the new ones.
Status InitConfig(const std::filesystem::path& root) {
  Store& s = TheStore();
  SetModelConfigRoot(root);
  // Held to the end, so no reader can see settings from one root beside the secret box of another.
  std::unique_lock lock(s.mu);
  s.root = root;

  if (auto made = MakeDirs(ConfigDir(root), kPrivateDirMode); !made) {
    return Fail(Error::Wrap("创建配置目录错误：", made.error()));
  }
  RemoveStaleTemporaries(ConfigFile(root));
  // The key label lives beside data/config, not in it, so a copied or shared
  // config.json does not carry the key to its secrets.
  auto label = LoadOrCreateKeyLabel(root / "data" / "secret.key");
  if (!label) return Fail(Error::Wrap("读取密钥文件错误：", label.error()));
  s.box = SecretBox(*label);

  const auto path = ConfigFile(root);
  if (auto created = CreateFileIfMissing(path, kPrivateFileMode); !created) return created;
  auto text = ReadWholeFile(path);
  if (!text) return Fail(Error::Wrap("读取配置文件错误：", text.error()));

  // Parsing fills a separate object, so a file that cannot be parsed is neither overwritten nor
  // allowed to disturb the settings in use.
  Config fresh;
  if (!text->empty()) {
    auto parsed = ParseJson(*text);
    if (!parsed) return Fail(Error::Wrap("解析配置文件错误：", parsed.error()));
    auto config = ConfigFromJson(*parsed);
    if (!config) return Fail(Error::Wrap("解析配置文件错误：", config.error()));
    fresh = std::move(*config);
  }
  DecryptAll(s.box, fresh);
  applyConfigDefaults(fresh);
  // Providers are normalised here and not in applyConfigDefaults, so one added later through
  // UpdateConfig does not get this treatment on that route.
  for (auto& p : fresh.llmList) p = NormalizeLLMProvider(std::move(p));
  s.config = std::move(fresh);
  // A file without text yet (a first start) gets only defaults: nothing the user stored,
  // no secret sealed under the key, and the same text at any later start. Its syncs are
  // left to SyncStartupConfig, off the way to the first answer; the rename keeps it
  // whole meanwhile. A file with text is written durably, as every later save is.
  const bool deferred = text->empty();
  const WriteSync sync = deferred ? WriteSync::kDeferred : WriteSync::kDurable;
  if (auto saved = SaveLocked(s, &*text, sync); !saved) return Fail(Error::Wrap("写入配置文件错误：", saved.error()));
  // Set only after the write succeeded, so SyncStartupConfig has a written file to sync.
  s.syncPending = deferred;
  return {};
}

// Works once per deferred start. The flag is cleared before the sync, so a second or simultaneous
// call returns success at once without waiting, and a sync that fails reports its error to the
// first caller only.
Status SyncStartupConfig() {
  Store& s = TheStore();
  std::filesystem::path path;
  {
    std::unique_lock lock(s.mu);
    if (!s.syncPending) return {};
    s.syncPending = false;
    path = ConfigFile(s.root);
  }
  // Outside the lock: a save meanwhile writes (and syncs) a file of its own, and
  // syncing whichever file holds the name then is as good.
  return SyncWrittenFile(path);
}

std::filesystem::path ConfigRoot() {
  Store& s = TheStore();
  std::shared_lock lock(s.mu);
  return s.root;
}

// ConfigRoot takes the lock, so these two are not for code that already holds it; InitConfig and
// SaveLocked build the path from the root directly.
std::filesystem::path ConfigFilePath() { return ConfigFile(ConfigRoot()); }
std::filesystem::path KeyLabelPath() { return ConfigRoot() / "data" / "secret.key"; }

Status SaveConfig() {
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  return SaveLocked(s);
}

// A full copy that later changes do not reach. It carries the secrets in plain text, so output
// meant for display goes through GetConfigPublic.
Config Snapshot() {
  return ReadLocked([](const Config& c) { return c; });
}

// The change edits a copy, and if it returns an error the copy is dropped and nothing changes. On
// success the new settings go live before the file is written, so an error from the save itself
// comes back with the new values already in force in memory.
Status UpdateConfig(const std::function<Status(Config&)>& change, SaveMode mode) {
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  Config copy = s.config;
  if (auto st = change(copy); !st) return st;
  // Compared before the move, because afterwards the copy no longer holds the new values.
  bool changed = !(copy == s.config);
  s.config = std::move(copy);
  if (mode == SaveMode::kNoSave || (mode == SaveMode::kIfChanged && !changed)) return {};
  return SaveLocked(s);
}

// ---- Accessors ----

int GetCommandTimeout() {
  // The fallback covers values that never passed applyConfigDefaults, such as those read before
  // InitConfig. It repeats the default used there, so the two must be changed together.
  return ReadLocked([](const Config& c) { return c.commandTimeout < 1 ? 30 : c.commandTimeout; });
}

int GetCommandIdleHint() {
  return ReadLocked([](const Config& c) { return c.commandIdleHint < 1 ? 3 : c.commandIdleHint; });
}

// Ten ticks per unit of the hint: the default of 3 gives 30.
int CommandIdleHintTicks() { return GetCommandIdleHint() * 10; }

int GetAiMaxStep() {
  return ReadLocked([](const Config& c) { return c.aiMaxStep < 1 ? 100 : c.aiMaxStep; });
}

std::string GetDefaultModel() {
  std::string m = ReadLocked([](const Config& c) { return TrimSpace(c.selectedModel.model); });
  return m.empty() ? std::string(kDefaultModel) : m;
}

// Only the lower-case prefix counts: "en-US" gives "en", while "EN", an empty text and everything
// else give "zh".
std::string normalizeLang(std::string_view lang) {
  return lang.size() >= 2 && lang.starts_with("en") ? "en" : "zh";
}

std::string GetLang() {
  return ReadLocked([](const Config& c) { return normalizeLang(c.lang); });
}

std::optional<TerminalConfig> GetUserTerminal(std::string_view name) {
  return ReadLocked([&](const Config& c) -> std::optional<TerminalConfig> {
    for (const auto& t : c.userTerminals) {
      // Only the stored name is lowered, so the caller must pass a lower-case name: "git bash"
      // finds "Git Bash". The first match wins.
      if (ToLowerAscii(t.name) == name) return t;
    }
    return std::nullopt;
  });
}

ProxyConfig GetProxyConfig() {
  return ReadLocked([](const Config& c) { return c.proxy; });
}

std::optional<SSHHost> GetSSHHost(int index) {
  return ReadLocked([&](const Config& c) -> std::optional<SSHHost> {
    // The index is a position in the list, so one kept by a caller can go stale after a deletion;
    // out of range gives no host instead of a bad read.
    if (index < 0 || index >= static_cast<int>(c.sshList.size())) return std::nullopt;
    return c.sshList[static_cast<size_t>(index)];
  });
}

std::vector<std::string> GetAllowedOrigins() {
  return ReadLocked([](const Config& c) { return c.allowedOrigins; });
}

// ---- Public views ----

ConfigPublic GetConfigPublic() {
  // One snapshot makes all fields come from the same moment, and the lock is free again while they
  // are formatted.
  Config c = Snapshot();
  ConfigPublic v;
  v.selectedModel = c.selectedModel;
  v.commandTimeout = c.commandTimeout;
  v.commandIdleHint = c.commandIdleHint;
  v.aiMaxStep = c.aiMaxStep;
  v.dbType = c.dbType.empty() ? "sqlite3" : c.dbType;
  v.lang = c.lang;
  v.sqlitePath = c.sqlite.path.empty() ? std::string(kDefaultSQLitePath) : c.sqlite.path;
  v.pgUser = c.postgresql.user;
  v.pgHost = c.postgresql.host;
  v.pgPort = c.postgresql.port;
  v.pgDatabase = c.postgresql.database;
  v.pgHasPassword = !IsBlank(c.postgresql.password);
  v.pgPasswordMasked = MaskSecret(c.postgresql.password);
  v.configPath = std::string(kConfigPathText);
  v.desktop = c.desktop;
  v.proxyUrl = TrimSpace(c.proxy.url);
  v.proxyUsername = TrimSpace(c.proxy.username);
  v.proxyPasswordMasked = MaskSecret(c.proxy.password);
  v.proxyHasPassword = !IsBlank(c.proxy.password);
  // This is the time the view was built, not the time of the last save.
  v.updatedAt = FormatRFC3339Local(std::chrono::system_clock::now());
  return v;
}

nlohmann::ordered_json ToJson(const ConfigPublic& v) {
  nlohmann::ordered_json j;
  j["selected_model"] = ToJson(v.selectedModel);
  j["command_timeout"] = v.commandTimeout;
  j["command_idle_hint"] = v.commandIdleHint;
  j["ai_max_step"] = v.aiMaxStep;
  j["db_type"] = v.dbType;
  j["lang"] = v.lang;
  j["sqlite"] = nlohmann::ordered_json{{"path", v.sqlitePath}};
  nlohmann::ordered_json pg;
  pg["user"] = v.pgUser;
  pg["host"] = v.pgHost;
  pg["port"] = v.pgPort;
  pg["database"] = v.pgDatabase;
  pg["has_password"] = v.pgHasPassword;
  if (!v.pgPasswordMasked.empty()) pg["password_masked"] = v.pgPasswordMasked;
  j["postgresql"] = pg;
  j["config_path"] = v.configPath;
  j["desktop"] = ToJson(v.desktop);
  nlohmann::ordered_json proxy;
  proxy["url"] = v.proxyUrl;
  proxy["username"] = v.proxyUsername;
  // Present even when empty, unlike the PostgreSQL mask above, which is left out when there is no
  // password.
  proxy["password_masked"] = v.proxyPasswordMasked;
  proxy["has_password"] = v.proxyHasPassword;
  j["proxy"] = proxy;
  if (!v.updatedAt.empty()) j["updated_at"] = v.updatedAt;
  return j;
}

nlohmann::ordered_json ToJson(const SSHHostPublic& v) {
  nlohmann::ordered_json j;
  j["index"] = v.index;
  j["name"] = v.name;
  j["host"] = v.host;
  j["user"] = v.user;
  j["private_key_path"] = v.privateKeyPath;
  j["fingerprint"] = v.fingerprint;
  j["has_password"] = v.hasPassword;
  if (!v.passwordMasked.empty()) j["password_masked"] = v.passwordMasked;
  j["display_name"] = v.displayName;
  return j;
}

// ---- Settings changes ----

void SetLang(std::string_view lang) {
  const std::string next = normalizeLang(lang);
  auto st = UpdateConfig(
      [&](Config& c) -> Status {
        c.lang = next;
        return {};
      },
      SaveMode::kIfChanged);
  // The function returns nothing, so a failed save is only printed; the language has by then
  // changed in memory.
  if (!st) ColorPrintf(Color::kRed, "保存语言配置失败: {}\n", st.error().message());
}

// The URL and user name are replaced even by empty text, which clears them. A blank password means
// "keep the stored one", so a form that shows only the mask can be saved without retyping it.
Status SaveProxyConfig(std::string_view url, std::string_view username, std::string_view password) {
  return UpdateConfig([&](Config& c) -> Status {
    c.proxy.url = TrimSpace(url);
    c.proxy.username = TrimSpace(username);
    if (!IsBlank(password)) c.proxy.password = std::string(password);
    return {};
  });
}

Status SaveSystemConfig(int commandTimeout, int commandIdleHint, int aiMaxStep) {
  // Checked before the update starts, so one bad number rejects all three.
  if (commandTimeout <= 0 || commandIdleHint <= 0 || aiMaxStep <= 0) return Fail("invalid settings");
  return UpdateConfig([&](Config& c) -> Status {
    c.commandTimeout = commandTimeout;
    c.commandIdleHint = commandIdleHint;
    c.aiMaxStep = aiMaxStep;
    applyConfigDefaults(c);
    return {};
  });
}

CheckpointConfig GetCheckpointConfig() {
  return ReadLocked([](const Config& c) {
    CheckpointConfig settings = c.checkpoint;
    // Repairs the copy, since a reader holding the shared lock may not alter the store.
    settings.Valid();
    return settings;
  });
}

Status SaveCheckpointConfig(const CheckpointConfig& settings) {
  // Refuses bad limits where Valid would silently replace them with defaults.
  if (settings.maxAgeDays < 1 || settings.maxTotalMb < 1 || settings.maxFileMb < 1) return Fail("invalid settings");
  return UpdateConfig([&](Config& c) -> Status {
    c.checkpoint = settings;
    return {};
  });
}

Status SaveAppConfig(const AppConfigChange& change) {
  return UpdateConfig([&](Config& c) -> Status {
    // Empty text means "leave as it is", as does a number of 0 or less below: with a stored
    // timeout of 45, a change of 0 keeps 45. No field can be cleared this way.
    auto take = [](std::string& field, const std::string& value) {
      if (!value.empty()) field = value;
    };
    take(c.dbType, change.dbType);
    take(c.sqlite.path, change.sqlitePath);
    take(c.postgresql.user, change.pgUser);
    if (!IsBlank(change.pgPassword)) c.postgresql.password = TrimSpace(change.pgPassword);
    take(c.postgresql.host, change.pgHost);
    take(c.postgresql.port, change.pgPort);
    take(c.postgresql.database, change.pgDatabase);
    if (change.commandTimeout > 0) c.commandTimeout = change.commandTimeout;
    if (change.aiMaxStep > 0) c.aiMaxStep = change.aiMaxStep;
    applyConfigDefaults(c);
    return {};
  });
}

// ---- SSH hosts ----

std::string GetName(const SSHHost& host) {
  // Without a name the host stands alone and the user is not shown; otherwise name "web", host
  // "db1" and user "root" give "web(db1) root".
  if (host.name.empty()) return host.host;
  return fmt::format("{}({}) {}", host.name, host.host, host.user);
}

SSHHostPublic ToSSHHostPublic(int index, const SSHHost& h) {
  SSHHostPublic v;
  v.index = index;
  v.name = h.name;
  v.host = h.host;
  v.user = h.user;
  v.privateKeyPath = h.privateKeyPath;
  v.fingerprint = h.fingerprint;
  // The password itself stays out of the view; only this flag and the mask leave.
  v.hasPassword = !IsBlank(h.password);
  v.passwordMasked = MaskSecret(h.password);
  v.displayName = GetName(h);
  return v;
}

std::vector<SSHHostPublic> ListSSHHostsPublic() {
  return ReadLocked([](const Config& c) {
    std::vector<SSHHostPublic> out;
    for (size_t i = 0; i < c.sshList.size(); ++i) out.push_back(ToSSHHostPublic(static_cast<int>(i), c.sshList[i]));
    return out;
  });
}

// Keeps the order of sshList, so a position here is the index GetSSHHost takes as long as the list
// does not change.
std::vector<std::string> SSHDisplayNames() {
  return ReadLocked([](const Config& c) {
    std::vector<std::string> out;
    for (const auto& h : c.sshList) out.push_back(GetName(h));
    return out;
  });
}

Result<SSHHostPublic> SaveSSHHost(int index, const SSHHostInput& input) {
  // The values are given by position, so their order must follow the members of SSHHost.
  SSHHost next{TrimSpace(input.name),     TrimSpace(input.host),           TrimSpace(input.user),
               TrimSpace(input.password), TrimSpace(input.privateKeyPath), TrimSpace(input.fingerprint)};
  if (next.host.empty()) return Fail("请填写主机地址");
  if (next.user.empty()) return Fail("请填写用户名");
  int savedIndex = -1;
  auto st = UpdateConfig([&](Config& c) -> Status {
    const int size = static_cast<int>(c.sshList.size());
    // Any index outside the list, such as -1, adds a new host at the end instead of failing.
    const bool replace = index >= 0 && index < size;
    // An empty password on an existing host keeps the stored one. This must come before the check
    // below, or editing a host without retyping its password would be refused.
    if (replace && next.password.empty()) next.password = c.sshList[static_cast<size_t>(index)].password;
    if (next.password.empty() && next.privateKeyPath.empty()) return Fail("请填写密码或私钥路径");
    if (replace) {
      c.sshList[static_cast<size_t>(index)] = next;
      savedIndex = index;
    } else {
      c.sshList.push_back(next);
      savedIndex = size;
    }
    return {};
  });
  if (!st) return Fail(st.error());
  // Built from next after the update filled it in, so a kept password is reported as present. The
  // initial -1 cannot get here, as each successful path sets savedIndex.
  return ToSSHHostPublic(savedIndex, next);
}

Status DeleteSSHHost(int index) {
  return UpdateConfig([&](Config& c) -> Status {
    if (index < 0 || index >= static_cast<int>(c.sshList.size())) return Fail("SSH 配置不存在");
    // Hosts behind the erased one move down by one: index 3 becomes 2.
    c.sshList.erase(c.sshList.begin() + index);
    return {};
  });
}

// ---- Working directories ----

std::string ShellWorkDirKey(std::string_view shellType, int sshIndex) {
  // Reading and writing share this key. " SSH " with index 2 gives "ssh:2", "ssh" with -1 gives
  // "ssh", and "bash" ignores the index.
  std::string key = ToLowerAscii(TrimSpaceView(shellType));
  if (key == "ssh" && sshIndex >= 0) return fmt::format("ssh:{}", sshIndex);
  return key;
}

std::string GetShellWorkDir(std::string_view shellType, int sshIndex) {
  const std::string key = ShellWorkDirKey(shellType, sshIndex);
  return ReadLocked([&](const Config& c) {
    auto it = c.shellWorkDirs.find(key);
    return it == c.shellWorkDirs.end() ? std::string() : TrimSpace(it->second);
  });
}

Status SetShellWorkDir(std::string_view shellType, int sshIndex, std::string_view dir) {
  const std::string key = ShellWorkDirKey(shellType, sshIndex);
  const std::string value = TrimSpace(dir);
  return UpdateConfig([&](Config& c) -> Status {
    // An empty directory removes the entry, which GetShellWorkDir then reports as empty text.
    if (value.empty()) {
      c.shellWorkDirs.erase(key);
    } else {
      c.shellWorkDirs[key] = value;
    }
    return {};
  });
}

// ---- Utilities ----

LLMProviderConfig NormalizeLLMProvider(LLMProviderConfig provider) {
  std::string url = TrimSpace(provider.baseUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // A base URL that was blank or only slashes is empty by now and gets the default; one ending in
  // "/v1//" has become "/v1".
  provider.baseUrl = url.empty() ? std::string(kDefaultOpenAIBaseURL) : url;
  return provider;
}

std::vector<std::string> NormalizeOrigins(const std::vector<std::string>& origins) {
  std::vector<std::string> out;
  for (const auto& o : origins) {
    std::string origin = ToLowerAscii(TrimSpaceView(o));
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    // Compared after normalising, so " A.test/ " and "a.test" count as one. The first occurrence
    // keeps its place in the order.
    if (origin.empty() || std::find(out.begin(), out.end(), origin) != out.end()) continue;
    out.push_back(std::move(origin));
  }
  return out;
}

Result<std::string> NormalizeWebURL(std::string_view text) {
  std::string s = TrimSpace(text);
  if (s.empty()) return Fail("URL 不能为空");
  // Added before parsing, so a bare host typed by a user is accepted as https; text with its own
  // scheme is left for the check below.
  if (!ContainsText(s, "://")) s = "https://" + s;
  auto parsed = ParseURL(s);
  if (!parsed) return Fail("无效的 URL");
  if (parsed->scheme != "http" && parsed->scheme != "https") return Fail("仅支持 http/https 链接");
  if (parsed->host.empty()) return Fail("无效的 URL");
  return parsed->canonical;
}

// ---- Secrets ----

Result<std::string> EncryptSecret(std::string_view value) {
  Store& s = TheStore();
  // Shared is enough, since only InitConfig replaces the box and it holds the lock exclusively.
  std::shared_lock lock(s.mu);
  return s.box.Encrypt(value);
}

Result<std::string> DecryptSecret(std::string_view value) {
  Store& s = TheStore();
  std::shared_lock lock(s.mu);
  return s.box.Decrypt(value);
}

std::string MaskSecret(std::string_view value) {
  std::string_view v = TrimSpaceView(value);
  if (v.empty()) return {};
  // Only long values (API keys) show their ends; a shorter password would give most of
  // itself away.
  if (v.size() >= 16) return std::string(v.substr(0, 4)) + "****" + std::string(v.substr(v.size() - 4));
  return "****";
}

// Changes the caller's object, not the store, and takes the lock itself, so it must not be called
// from inside an UpdateConfig change.
Status encryptConfigSecrets(Config& config) {
  Store& s = TheStore();
  std::shared_lock lock(s.mu);
  return EncryptAll(s.box, config);
}

void decryptConfigSecrets(Config& config) {
  Store& s = TheStore();
  std::shared_lock lock(s.mu);
  DecryptAll(s.box, config);
}

}  // namespace qmt
