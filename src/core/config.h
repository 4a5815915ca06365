#pragma once
// The configuration store: one process-wide `Config` record loaded from
// data/config/config.json (relative to the configuration root, the working directory
// in the program), completed with defaults and written straight back at start-up.
// Every change is applied to the live record and the whole file is rewritten
// atomically (temporary file beside, flush, rename).
//
// Secrets (SSH passwords, the PostgreSQL password, the proxy password, provider API
// keys) are held decrypted in memory and stored as "enc:" + Base64(nonce|ciphertext|
// tag) (AES-256-GCM) in the file. The key is the SHA-256 of the installation's key
// label, kept in data/secret.key (outside data/config, mode 0600, created with a fresh
// random label on first start).
//
// Thread contract: one read-write lock guards the live record and every save. Readers
// get consistent copies (Snapshot and the accessors); writers go through UpdateConfig
// or the named operations below, which change the record and save under the lock.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qmt {

// "selected_model": the model last chosen in the front end.
struct SelectedLLM {
  std::string providerId;  // "provider_id", omitted when empty
  std::string baseUrl;     // "base_url"
  std::string model;       // "model"
  bool operator==(const SelectedLLM&) const = default;
};

struct SQLiteConfig {
  std::string path;  // "path"; empty becomes "data/db/ai.sqlite3"
  bool operator==(const SQLiteConfig&) const = default;
};

struct PostgreSQLConfig {
  std::string user;
  std::string password;  // secret
  std::string host;
  std::string port;
  std::string database;
  bool operator==(const PostgreSQLConfig&) const = default;
};

// One remote host for SSH shell sessions, referred to by its index in sshList.
struct SSHHost {
  std::string name;            // display name, may be empty
  std::string host;            // "host:port"
  std::string user;
  std::string password;        // secret
  std::string privateKeyPath;  // "private_key_path"
  std::string fingerprint;     // expected host-key fingerprint
  bool operator==(const SSHHost&) const = default;
};

// One model provider ("llm_list" entry). Owned by the provider registry (llm).
struct LLMProviderConfig {
  std::string providerId;  // "provider_id": v4 UUID given at creation
  std::string name;
  std::string baseUrl;     // "base_url": no trailing "/"
  std::string apiKey;      // "api_key": secret, omitted when empty
  std::string modelList;   // "model_list": comma-separated, omitted when empty
  bool enabled = false;
  bool useProxy = false;   // "use_proxy"
  int sortOrder = 0;       // "sort_order"
  bool operator==(const LLMProviderConfig&) const = default;
};

// A user-defined terminal program; edited by hand in the file only.
struct TerminalConfig {
  std::string name;                   // shell kind selecting it (case-insensitive)
  std::string executable;
  std::string rootPath;               // "root_path"
  std::vector<std::string> args;      // omitted when empty
  std::vector<std::string> extraEnv;  // "extra_env": NAME=value, omitted when empty
  std::string typeName;               // "type_name": shell family it is treated as
  bool operator==(const TerminalConfig&) const = default;
};

struct DesktopConfig {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  double uiScale = 0;  // "ui_scale"
  // Applies the defaults: width <= 0 -> 1100, height <= 0 -> 750, uiScale <= 0 -> 1.0.
  void Valid();
  bool operator==(const DesktopConfig&) const = default;
};

struct BrowserConfig {
  std::string lastUrl;  // "last_url"
  int debugPort = 0;    // "debug_port", omitted when 0
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  // Applies the defaults: debugPort <= 0 -> 9222, width <= 0 -> 1024, height <= 0 -> 768.
  void Valid();
  bool operator==(const BrowserConfig&) const = default;
};

// "checkpoint": the bounds of the undo checkpoints of agent steps.
struct CheckpointConfig {
  int maxAgeDays = 0;   // "max_age_days"; 7 when below 1
  int maxTotalMb = 0;   // "max_total_mb", all checkpoints together; 1024 when below 1
  int maxFileMb = 0;    // "max_file_mb", a larger file is skipped; 10 when below 1
  void Valid();
  bool operator==(const CheckpointConfig&) const = default;
};

struct ProxyConfig {
  std::string url;
  std::string username;  // omitted when empty
  std::string password;  // secret, omitted when empty
  bool operator==(const ProxyConfig&) const = default;
};

// One tool server spoken to over the Model Context Protocol ("mcp_servers" entry):
// a child program on stdio (command set) or a Streamable HTTP endpoint (url set).
// Environment values and header values are secrets (they carry tokens).
struct McpServerConfig {
  std::string name;                            // unique; the prefix of its tools' names
  std::string command;                         // stdio: the program
  std::vector<std::string> args;               // omitted when empty
  std::map<std::string, std::string> env;      // secrets, omitted when empty
  std::string cwd;                             // omitted when empty
  std::string url;                             // http: the endpoint
  std::map<std::string, std::string> headers;  // secrets, omitted when empty
  bool enabled = true;
  bool trusted = false;                        // its calls run without asking first
  std::vector<std::string> disabledTools;      // "disabled_tools", omitted when empty
  bool operator==(const McpServerConfig&) const = default;
};

// The root record of config.json; fields in the order the file is written.
struct Config {
  int commandTimeout = 0;   // "command_timeout", seconds
  int commandIdleHint = 0;  // "command_idle_hint", seconds
  int aiMaxStep = 0;        // "ai_max_step"
  SelectedLLM selectedModel;
  std::string dbType;  // "db_type": "postgresql" or SQLite
  std::string lang;
  SQLiteConfig sqlite;
  PostgreSQLConfig postgresql;
  std::vector<SSHHost> sshList;                // "ssh_list"
  std::vector<LLMProviderConfig> llmList;      // "llm_list"
  std::vector<TerminalConfig> userTerminals;   // "user_terminals"
  DesktopConfig desktop;
  BrowserConfig browser;
  ProxyConfig proxy;
  CheckpointConfig checkpoint;
  std::map<std::string, std::string> shellWorkDirs;  // "shell_work_dirs", omitted when empty
  // "allowed_origins": web front-end origins ("http://host:port") besides the server's
  // own that may call the API and open terminals; omitted when empty. An installation
  // setting, edited in the file; normalised at start (NormalizeOrigins).
  std::vector<std::string> allowedOrigins;
  std::vector<McpServerConfig> mcpServers;  // "mcp_servers", omitted when empty
  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kConfigPathText = "data/config/config.json";
inline constexpr std::string_view kDefaultSQLitePath = "data/db/ai.sqlite3";
inline constexpr std::string_view kDefaultModel = "gemma4:latest";
inline constexpr std::string_view kDefaultOpenAIBaseURL = "https://api.openai.com/v1";

// ---- JSON forms (file form; secrets as they are in the record) ----
nlohmann::ordered_json ToJson(const Config& config);
nlohmann::ordered_json ToJson(const LLMProviderConfig& provider);
nlohmann::ordered_json ToJson(const SSHHost& host);
nlohmann::ordered_json ToJson(const SelectedLLM& selected);
nlohmann::ordered_json ToJson(const DesktopConfig& desktop);
nlohmann::ordered_json ToJson(const BrowserConfig& browser);
nlohmann::ordered_json ToJson(const McpServerConfig& server);
Result<McpServerConfig> McpServerFromJson(const nlohmann::json& value);
// Reads a record from its JSON form: unknown keys ignored, missing or null keys keep
// their zero values, a value of the wrong type is an error naming the key.
Result<Config> ConfigFromJson(const nlohmann::json& value);
Result<LLMProviderConfig> LLMProviderFromJson(const nlohmann::json& value);

// Serialises as the program writes its files: two-space indent, "<", ">", "&" (and
// U+2028/U+2029) as \u003c, \u003e, \u0026, no final newline.
std::string WriteIndentedJson(const nlohmann::ordered_json& value);

// ---- Start-up and persistence ----

// The start-up steps, rooted at `root` (the program passes the working directory ".";
// tests pass a temporary folder). Loads or creates data/secret.key, creates
// data/config and an empty config.json when missing, reads and parses it, decrypts
// secrets, applies defaults, normalises provider base URLs and saves. The error text is
// the fatal start-up message ("解析配置文件错误：..." etc.); the caller prints it and
// exits. May be called again (tests) to replace the live record.
Status InitConfig(const std::filesystem::path& root = ".");
// A first start writes config.json (defaults only) without waiting for the disk; this
// makes that write durable, once, off the way to the first answer. Nothing to do when
// the start found text in the file.
Status SyncStartupConfig();
// The root given to InitConfig (models.json lives beside config.json).
std::filesystem::path ConfigRoot();
std::filesystem::path ConfigFilePath();  // root/data/config/config.json
std::filesystem::path KeyLabelPath();    // root/data/secret.key

// Writes the whole live record to the file (secrets encrypted in a copy).
Status SaveConfig();
void applyConfigDefaults(Config& config);

// ---- Consistent access for other modules ----

// A copy of the live record, taken under the lock.
Config Snapshot();

enum class SaveMode {
  kSave,       // always SaveConfig after a successful change
  kIfChanged,  // SaveConfig only when the record differs afterwards
  kNoSave,     // change the live record only
};
// Runs `change` on a copy of the live record under the write lock. When it returns an
// error nothing changes and that error is returned. Otherwise the copy becomes the live
// record and, per `mode`, the file is saved; the save error is returned (the in-memory
// change stays, as for every settings change).
// REQUIRES: `change` only edits the record it is given: it runs under the write lock,
// so it must not call the other functions of this header (they take the lock too).
Status UpdateConfig(const std::function<Status(Config&)>& change, SaveMode mode = SaveMode::kSave);

// ---- Accessors (live values) ----
int GetCommandTimeout();    // seconds; 30 when below 1
int GetCommandIdleHint();   // seconds; 3 when below 1
int CommandIdleHintTicks();  // GetCommandIdleHint() * 10 (100 ms ticks)
int GetAiMaxStep();         // 100 when below 1
std::string GetDefaultModel();  // trimmed selected model, or "gemma4:latest"
std::string GetLang();          // "en" or "zh"
std::string normalizeLang(std::string_view lang);
// First terminal whose lower-cased name equals `name` (already lower-cased).
std::optional<TerminalConfig> GetUserTerminal(std::string_view name);
ProxyConfig GetProxyConfig();
// A copy of the host at `index`, or none when outside the list.
std::optional<SSHHost> GetSSHHost(int index);
// The allowed web front-end origins (the HTTP cross-origin layer and the terminal
// WebSocket admit these).
std::vector<std::string> GetAllowedOrigins();

// ---- Public (masked) views ----
struct ConfigPublic {
  SelectedLLM selectedModel;
  int commandTimeout = 0;
  int commandIdleHint = 0;
  int aiMaxStep = 0;
  std::string dbType;
  std::string lang;
  std::string sqlitePath;
  std::string pgUser, pgHost, pgPort, pgDatabase;
  bool pgHasPassword = false;
  std::string pgPasswordMasked;  // omitted when empty
  std::string configPath;        // always "data/config/config.json"
  DesktopConfig desktop;
  std::string proxyUrl, proxyUsername;
  std::string proxyPasswordMasked;
  bool proxyHasPassword = false;
  std::string updatedAt;  // RFC 3339 local time to the second; omitted when empty
};
ConfigPublic GetConfigPublic();
nlohmann::ordered_json ToJson(const ConfigPublic& view);

struct SSHHostPublic {
  int index = 0;
  std::string name, host, user, privateKeyPath, fingerprint;
  bool hasPassword = false;
  std::string passwordMasked;  // omitted when empty
  std::string displayName;
};
nlohmann::ordered_json ToJson(const SSHHostPublic& view);

// ---- Settings changes (each saves; the save error is returned) ----
void SetLang(std::string_view lang);  // save errors are printed in red
Status SaveProxyConfig(std::string_view url, std::string_view username, std::string_view password);
Status SaveSystemConfig(int commandTimeout, int commandIdleHint, int aiMaxStep);
CheckpointConfig GetCheckpointConfig();  // with the defaults applied
// Every field at least 1, else "invalid settings" and nothing changes.
Status SaveCheckpointConfig(const CheckpointConfig& settings);
struct AppConfigChange {
  std::string dbType, sqlitePath;
  std::string pgUser, pgPassword, pgHost, pgPort, pgDatabase;
  int commandTimeout = 0;
  int aiMaxStep = 0;
};
Status SaveAppConfig(const AppConfigChange& change);

// ---- SSH hosts ----
std::string GetName(const SSHHost& host);  // host, or "name(host) user"
SSHHostPublic ToSSHHostPublic(int index, const SSHHost& host);
std::vector<SSHHostPublic> ListSSHHostsPublic();
std::vector<std::string> SSHDisplayNames();
struct SSHHostInput {
  std::string name, host, user, password, privateKeyPath, fingerprint;
};
// index inside the list replaces that host (an empty password keeps the old one);
// any other index appends.
Result<SSHHostPublic> SaveSSHHost(int index, const SSHHostInput& input);
Status DeleteSSHHost(int index);

// ---- Working directories per shell kind ----
std::string ShellWorkDirKey(std::string_view shellType, int sshIndex);  // "cmd", "ssh:2"
std::string GetShellWorkDir(std::string_view shellType, int sshIndex);
Status SetShellWorkDir(std::string_view shellType, int sshIndex, std::string_view dir);

// ---- Utilities ----
// Base URL trimmed, trailing "/" removed, empty -> "https://api.openai.com/v1".
LLMProviderConfig NormalizeLLMProvider(LLMProviderConfig provider);
// Each origin trimmed, without trailing "/" and lower-cased (scheme and host compare
// without regard to case); empty entries and repeats dropped.
std::vector<std::string> NormalizeOrigins(const std::vector<std::string>& origins);
// Trimmed, "https://" added when there is no "://", http/https with a host only;
// returns the canonical form. Errors: "URL 不能为空", "无效的 URL", "仅支持 http/https 链接".
Result<std::string> NormalizeWebURL(std::string_view text);

// ---- Secrets, under the installation's key ----
Result<std::string> EncryptSecret(std::string_view value);
Result<std::string> DecryptSecret(std::string_view value);
// Trimmed; empty -> empty; at least 16 bytes -> first 4 + "****" + last 4; else "****".
std::string MaskSecret(std::string_view value);
Status encryptConfigSecrets(Config& config);
void decryptConfigSecrets(Config& config);

}  // namespace qmt
