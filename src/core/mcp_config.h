#pragma once
// The tool servers of config.json ("mcp_servers"): checking and saving one, the
// switches the settings page flips, the masked form every answer carries, and the
// `{"mcpServers": {...}}` form users paste between tools.
//
// Secrets: environment values and header values. Answers carry them masked
// (MaskSecret); a value sent back exactly as it was masked keeps the stored secret, so
// a form can be saved without the user typing every token again.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/error.h"

namespace qmt {

// Trims the fields and checks them: a name of letters, digits, "_", "-" or "." (at most
// 64 characters), exactly one of command and url, an http(s) url. Errors are kInvalid.
Result<McpServerConfig> ValidMcpServer(McpServerConfig server);

// The server as answers show it: secrets masked, "type" "stdio" or "http".
nlohmann::json McpServerPublic(const McpServerConfig& server);

// Adds `server`, or replaces the one called `originalName` (empty: add). Masked secret
// values keep the stored ones. Errors: kInvalid (bad fields, the name taken), kNotFound.
Result<McpServerConfig> SaveMcpServer(std::string_view originalName, McpServerConfig server);
Status DeleteMcpServer(std::string_view name);
Status SetMcpServerEnabled(std::string_view name, bool enabled);
Status SetMcpServerTrusted(std::string_view name, bool trusted);
Status SetMcpToolEnabled(std::string_view name, std::string_view tool, bool enabled);

// Reads the common form ({"mcpServers": {name: {command, args, env, cwd} | {url,
// headers}}}, or the inner map alone); "disabled": true imports the server switched
// off. Every entry is checked; the first bad one is the error.
Result<std::vector<McpServerConfig>> ParseMcpServersJson(const nlohmann::json& value);
// Adds the servers, replacing those of the same name (their switches and secrets sent
// masked are kept). Nothing is saved when one is bad.
Result<std::vector<McpServerConfig>> ImportMcpServers(std::vector<McpServerConfig> servers);
// The common form of `servers`, secrets masked.
nlohmann::json ExportMcpServersJson(const std::vector<McpServerConfig>& servers);

}  // namespace qmt
