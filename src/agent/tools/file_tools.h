#pragma once
// The agent's six file tools on the file system of the machine the program runs on:
// read_file, write_file, summarize_file, search_files, edit_file_by_replace, list_dir.
//
// Each handler takes the call's JSON arguments (for every tool but search_files after
// the shell's path rewriting) and gives a result text or an error. The texts are
// Chinese whatever the configured language; only the catalogue follows the language.
//
// Reads are bounded and only regular files are read: a device, a FIFO or a socket is
// refused. Rewrites go to a file beside the target that is then renamed over it, with
// the target's permission bits, so a failed write leaves the old file as it was.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tool.h"
#include "core/error.h"

namespace qmt {

// read_file shows at most this many bytes of a file, then a notice of the cut.
inline constexpr size_t kReadFileLimit = 1 << 20;
// summarize_file shows this many bytes of a file.
inline constexpr size_t kSummaryBytes = 4096;
// edit_file_by_replace refuses a larger file rather than edit part of it.
inline constexpr size_t kEditFileLimit = 16 << 20;

Result<std::string> handleReadFile(std::string_view args);
Result<std::string> handleWriteFile(std::string_view args);
Result<std::string> handleSummarizeFile(std::string_view args);
// A fired token ends a search early with "搜索已取消" (a walk over a large tree can take long).
Result<std::string> handleSearchFiles(std::string_view args, const CancelToken* token = nullptr);
Result<std::string> handleEditFileByReplace(std::string_view args);
Result<std::string> handleListDir(std::string_view args);

// Adds the six tools (ToolArgs::ShellPaths). On an SSH session the tools would act on
// this machine's files under the remote host's paths, so there they answer with an
// error that points the model to run_command.
void AddFileTools(ToolTable& table);

// The six catalogue entries in catalogue order, descriptions in English or Chinese.
std::vector<nlohmann::json> FileToolCatalogEntries(bool english);

}  // namespace qmt
