/*
 * Implements the model's file tools and registers them in the tool table. A call enters through
 * its table row, which turns away SSH sessions, shows a preview for approval when the tool writes,
 * takes a checkpoint and then runs the handler. Handlers parse their JSON arguments, trim the
 * path, read through readPrefix with a byte limit, and rewrite through replaceFile. The previews
 * repeat the handlers' argument checks, so a call that would fail anyway is not put to the user.
 * The catalogue at the end describes the same tools to the model.
 */
#include "agent/tools/file_tools.h"

#include <array>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "agent/checkpoint_step.h"
#include "agent/tools/dir_tree.h"
#include "agent/tools/edit_match.h"
#include "agent/tools/search_files.h"
#include "agent/tools/tool_approval.h"
#include "agent/tools/tool_args.h"
#include "agent/tools/unified_diff.h"
#include "core/atomic_file.h"
#include "core/text.h"
#include "platform/file_system.h"
#include "shell/shell.h"

namespace qmt {

namespace {

constexpr std::string_view kEmptyPathText = "文件路径不能为空";
// walkDir starts at depth 1, so entries on levels 1 to 4 are drawn and a non-empty folder on level
// 4 shows the truncation mark.
constexpr int kListDepth = 4;

Error parseError(std::string_view tool, const Error& cause) {
  return Error::Wrap(fmt::format("解析 {} 参数失败: ", tool), cause);
}

// "<what> [<path>]: <cause>", the form of every file error the model sees.
std::unexpected<Error> pathFailure(std::string_view what, std::string_view path, const Error& cause) {
  return Fail(fmt::format("{} [{}]: {}", what, path, cause.message()));
}

// The string keys of one call, in order, each read as given; parse errors name the tool.
template <size_t N>
Result<std::array<std::string, N>> stringArgs(std::string_view tool, std::string_view raw,
                                              const std::array<std::string_view, N>& keys) {
  auto reader = ToolArgsReader::Parse(raw, tool);
  if (!reader) return Fail(parseError(tool, reader.error()));
  std::array<std::string, N> values;
  // Reading stops at the first key of the wrong type, so the error names the earliest bad key in
  // the caller's order.
  for (size_t i = 0; i < N; ++i) {
    auto v = reader->String(keys[i]);
    if (!v) return Fail(parseError(tool, v.error()));
    values[i] = std::move(*v);
  }
  return values;
}

// At most `limit` bytes of a regular file; `cut` tells whether the file holds more.
Result<std::string> readPrefix(const std::string& path, size_t limit, bool& cut) {
  auto file = platform::RegularFile::OpenRead(path);
  if (!file) return std::unexpected(file.error());
  // The one extra byte tells a file of exactly `limit` bytes from a longer one: with a limit of
  // 4096, a 4096-byte file gives cut = false, while a larger one returns 4097 bytes, gives cut =
  // true and is trimmed back.
  auto data = file->ReadUpTo(limit + 1);
  if (!data) return data;
  cut = data->size() > limit;
  if (cut) data->resize(limit);
  return data;
}

// Tells whether the file could not be opened or its new contents could not be written. write_file
// words the two differently, while edit_file_by_replace reports both with one text.
enum class ReplaceStage { kOpen, kWrite };
struct ReplaceFailure {
  ReplaceStage stage;
  Error error;
};

// Replaces a file's contents by writing beside it and renaming, keeping its permission
// bits (0644 for a new file). The file is first opened for writing as it stands, so a
// file that could not be written in place (read-only, not a regular file) is refused
// as it would be by a write in place. Through a link, the link's target is replaced.
std::expected<void, ReplaceFailure> replaceFile(const std::string& path, std::string_view data) {
  // Opening for append leaves existing contents alone, and the status of the opened file supplies
  // the mode for the replacement.
  auto probe = platform::RegularFile::OpenAppend(path, 0644);
  if (!probe) return std::unexpected(ReplaceFailure{ReplaceStage::kOpen, probe.error()});
  const unsigned mode = probe->status().mode;
  std::string target = path;
  auto link = platform::StatPath(path, platform::FollowLinks::kNo);
  // A rename onto the link's own path would put a regular file where the link was. Resolving the
  // path first makes the rename land on the file the link points to, and the link stays.
  if (link && link->type == platform::FileType::kSymlink) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (!ec) target = resolved.string();
  }
  // The mode must be handed on because the replacement is a new file, which would not take over
  // the old file's permission bits by itself.
  if (auto written = WriteFileAtomic(target, data, mode); !written) {
    return std::unexpected(ReplaceFailure{ReplaceStage::kWrite, written.error()});
  }
  return {};
}

// The current contents of a file for the diff shown before writing it: none when it
// does not exist yet, a note in place of a diff when it cannot be read whole.
struct CurrentContents {
  // When this is false, `text` and `note` are both unset. When it is true, exactly one of them is
  // filled: `text` after a complete read, `note` otherwise.
  bool exists = false;
  std::optional<std::string> text;
  std::string note;
};

CurrentContents currentContents(const std::string& path) {
  CurrentContents current;
  auto status = platform::StatPath(path, platform::FollowLinks::kYes);
  // A path that cannot be examined counts as not existing, so the preview presents the write as a
  // new file.
  if (!status) return current;
  current.exists = true;
  bool cut = false;
  // The preview shares the edit limit, which bounds the memory used for a diff even though
  // write_file itself accepts larger existing files.
  auto data = readPrefix(path, kEditFileLimit, cut);
  if (!data) {
    current.note = fmt::format("(current contents cannot be read: {})\n", data.error().message());
  } else if (cut) {
    current.note = fmt::format("(file larger than {} bytes; change not shown)\n", kEditFileLimit);
  } else {
    current.text = std::move(*data);
  }
  return current;
}

// Expects contents of an existing file. Without `text` the note takes the place of the diff body
// under the same header, and `after` is ignored.
std::string diffOrNote(const std::string& path, const CurrentContents& current, std::string_view after) {
  if (!current.text) return DiffHeader(path) + current.note;
  return UnifiedDiff(path, *current.text, after);
}

// What a write_file call would change, for its approval; nothing when its arguments are
// refused anyway (the handler then answers with the error and writes nothing).
std::optional<ApprovalRequest> previewWriteFile(std::string_view raw) {
  // Reads the same keys and trims the path the same way as handleWriteFile, so the path shown for
  // approval is the one the handler will use. Any new argument check in the handler belongs here
  // too, or the user would be asked about a call that then fails.
  auto reader = ToolArgsReader::Parse(raw, "write_file");
  if (!reader) return std::nullopt;
  auto path = reader->String("path");
  auto content = reader->String("content");
  auto overwrite = reader->Bool("overwrite");
  if (!path || !content || !overwrite) return std::nullopt;
  std::string p = TrimSpace(*path);
  if (p.empty()) return std::nullopt;
  CurrentContents current = currentContents(p);
  std::string diff;
  if (!current.exists) {
    // The old side is empty here, so the diff consists of the new content alone, whichever value
    // `overwrite` has.
    diff = UnifiedDiff(p, "", *content, DiffOrigin::kNewFile);
  } else if (*overwrite) {
    diff = diffOrNote(p, current, *content);
  } else {
    // An append is previewed as old text plus new content, so "a\n" with "b\n" is compared with
    // "a\nb\n". If the old text is unavailable, the empty string is a mere filler, because
    // diffOrNote then returns the note.
    diff = diffOrNote(p, current, current.text ? *current.text + *content : std::string());
  }
  return ApprovalRequest{"write_file", p, std::move(diff)};
}

// The same for edit_file_by_replace: an edit that cannot apply changes nothing and asks
// nothing.
std::optional<ApprovalRequest> previewEditFile(std::string_view raw) {
  auto args = stringArgs<3>("edit_file_by_replace", raw, {"path", "old_content", "new_content"});
  if (!args) return std::nullopt;
  std::string path = TrimSpace((*args)[0]);
  if (path.empty() || (*args)[1].empty()) return std::nullopt;
  bool cut = false;
  auto text = readPrefix(path, kEditFileLimit, cut);
  // handleEditFileByReplace refuses an unreadable or oversized file as well, so the handler's own
  // error answers the call without a question first.
  if (!text || cut) return std::nullopt;
  // Using the handler's own matching rule keeps the preview true to the edit. If the match needed
  // the LF fallback, `edited` has changed line ends throughout the file, and the comparison below
  // covers those too.
  auto edited = replaceSingleOccurrence(*text, (*args)[1], (*args)[2]);
  if (!edited) return std::nullopt;
  return ApprovalRequest{"edit_file_by_replace", path, UnifiedDiff(path, *text, *edited)};
}

// Passed to AwaitToolApproval as a callback together with buildSoftTerminateFileContent. This text
// lets the model go on with another plan, while the other tells it to stop calling file-changing
// tools and sum up.
std::string buildDeniedFileContent(const std::string& path, const std::string& note) {
  return RefusalText("[USER_DENIED]\n用户拒绝修改以下文件，文件未改动。", "文件", path, note,
                     "请根据用户说明调整方案，勿重复相同的修改。");
}

std::string buildSoftTerminateFileContent(const std::string& path, const std::string& note) {
  return RefusalText("[USER_SOFT_TERMINATE]\n用户已终止当前任务执行（软性终止），以下文件未修改。", "文件", path, note,
                     "请勿再调用工具修改文件；请根据已有信息做简短总结并结束。");
}

}  // namespace

// The notice is added after the cut data, so a truncated result is somewhat longer than
// kReadFileLimit.
Result<std::string> handleReadFile(std::string_view raw) {
  auto args = stringArgs<1>("read_file", raw, {"path"});
  if (!args) return std::unexpected(args.error());
  std::string path = TrimSpace((*args)[0]);
  if (path.empty()) return Fail(std::string(kEmptyPathText));
  bool cut = false;
  auto data = readPrefix(path, kReadFileLimit, cut);
  if (!data) return pathFailure("读取文件失败", path, data.error());
  if (cut) *data += fmt::format("\n\n... (文件过大，仅显示前 {} 字节，已截断) ...", kReadFileLimit);
  return data;
}

// Creates missing parent folders, then takes one of two routes: overwriting goes through
// replaceFile, while appending writes to the end of the existing file in place. Both create the
// file if it is missing.
Result<std::string> handleWriteFile(std::string_view raw) {
  auto reader = ToolArgsReader::Parse(raw, "write_file");
  if (!reader) return Fail(parseError("write_file", reader.error()));
  auto path = reader->String("path");
  auto content = reader->String("content");
  // A missing `overwrite` reads as false, which makes appending the default. A value of another
  // type, such as "yes", is an error and not a guess.
  auto overwrite = reader->Bool("overwrite");
  // The errors are examined before anything on disk is touched, in the order path, content,
  // overwrite.
  if (!path) return Fail(parseError("write_file", path.error()));
  if (!content) return Fail(parseError("write_file", content.error()));
  if (!overwrite) return Fail(parseError("write_file", overwrite.error()));
  std::string p = TrimSpace(*path);
  if (p.empty()) return Fail(std::string(kEmptyPathText));

  std::filesystem::path dir = std::filesystem::path(p).parent_path();
  // A bare name such as "notes.txt" has no parent path, so there is no folder to create.
  if (!dir.empty()) {
    if (auto made = MakeDirs(dir); !made) return pathFailure("创建目录失败", dir.string(), made.error());
  }
  if (*overwrite) {
    if (auto replaced = replaceFile(p, *content); !replaced) {
      const auto& f = replaced.error();
      return pathFailure(f.stage == ReplaceStage::kOpen ? "打开文件失败" : "写入文件失败", p, f.error);
    }
  } else {
    auto file = platform::RegularFile::OpenAppend(p, 0644);
    if (!file) return pathFailure("打开文件失败", p, file.error());
    if (auto appended = file->Append(*content); !appended) return pathFailure("写入文件失败", p, appended.error());
  }
  return fmt::format("文件已成功{}写入: {}", *overwrite ? "覆盖" : "追加", p);
}

// Produces no summary itself: it returns the first kSummaryBytes of the file under a heading, and
// the model does the summarizing.
Result<std::string> handleSummarizeFile(std::string_view raw) {
  auto args = stringArgs<1>("summarize_file", raw, {"path"});
  if (!args) return std::unexpected(args.error());
  std::string path = TrimSpace((*args)[0]);
  if (path.empty()) return Fail(std::string(kEmptyPathText));
  bool cut = false;
  auto data = readPrefix(path, kSummaryBytes, cut);
  if (!data) return pathFailure("读取文件失败", path, data.error());
  std::string out = fmt::format("文件 [{}] 的内容预览（用于总结）:\n\n{}", path, *data);
  if (cut) out += "\n\n... (内容过长已截断) ...";
  return out;
}

Result<std::string> handleSearchFiles(std::string_view raw, const CancelToken* token) {
  auto args = stringArgs<2>("search_files", raw, {"keyword", "dir"});
  if (!args) return std::unexpected(args.error());
  std::string keyword = TrimSpace((*args)[0]);
  std::string dir = TrimSpace((*args)[1]);
  if (keyword.empty()) return Fail("搜索关键字不能为空");
  // An empty keyword is refused, but an empty folder means the program's working directory.
  if (dir.empty()) dir = ".";
  return searchFiles(keyword, dir, token);
}

Result<std::string> handleEditFileByReplace(std::string_view raw) {
  auto args = stringArgs<3>("edit_file_by_replace", raw, {"path", "old_content", "new_content"});
  if (!args) return std::unexpected(args.error());
  std::string path = TrimSpace((*args)[0]);
  // These references point into `args`, which has to stay alive until the edit is done.
  const std::string& oldContent = (*args)[1];
  const std::string& newContent = (*args)[2];
  if (path.empty()) return Fail(std::string(kEmptyPathText));
  // replaceSingleOccurrence requires a non-empty block, so this check must come before the call.
  // The block itself is not trimmed, because its whitespace is part of what has to match.
  if (oldContent.empty()) return Fail("原内容 (old_content) 不能为空");

  bool cut = false;
  auto text = readPrefix(path, kEditFileLimit, cut);
  if (!text) return pathFailure("读取文件失败", path, text.error());
  // Going on with a cut text would write back just the first part of the file and lose the rest.
  if (cut) {
    return pathFailure("读取文件失败", path,
                       Error(fmt::format("file too large to edit (more than {} bytes)", kEditFileLimit)));
  }
  auto edited = replaceSingleOccurrence(*text, oldContent, newContent);
  if (!edited) return std::unexpected(edited.error());
  // The file is rewritten as a whole from the edited text, and nothing has been written when
  // matching fails above.
  if (auto replaced = replaceFile(path, *edited); !replaced) {
    return pathFailure("保存修改后的文件失败", path, replaced.error().error);
  }
  return fmt::format("文件已成功修改: {}", path);
}

Result<std::string> handleListDir(std::string_view raw) {
  auto args = stringArgs<1>("list_dir", raw, {"path"});
  if (!args) return std::unexpected(args.error());
  std::string path = TrimSpace((*args)[0]);
  if (path.empty()) path = ".";
  // Following links here lets a link to a folder be given as the path to list.
  auto status = platform::StatPath(path, platform::FollowLinks::kYes);
  if (!status) return pathFailure("读取目录失败", path, status.error());
  if (status->type != platform::FileType::kDirectory) return Fail(fmt::format("[{}] 不是一个目录", path));
  std::string out = fmt::format("Directory tree for: {}\n\n", path);
  // Once the top folder has passed the checks, a subfolder that cannot be read becomes a line in
  // the drawing and the call still succeeds.
  walkDir(path, "", out, kListDepth, 1);
  return out;
}

// Registers each tool with the same wrapper around its handler. Whether a preview is given is what
// marks a tool as writing, and it switches on both the approval and the checkpoint, so a new
// writing tool must pass one.
void AddFileTools(ToolTable& table) {
  using Handler = std::function<Result<std::string>(const ToolContext&, std::string_view)>;
  using Preview = std::optional<ApprovalRequest> (*)(std::string_view);
  // A writing tool (one with a preview) waits for the user's approval first when the
  // task asks before running; the reading tools never ask.
  auto row = [&table](std::string name, Handler handler, Preview preview = nullptr) {
    // The name, handler and preview are captured by value because the stored function runs long
    // after this function has returned.
    table.Add(name, ToolArgs::ShellPaths, [name, handler, preview](const ToolContext& ctx, std::string_view args) {
      // This check comes first, so on SSH neither a preview nor an approval nor a checkpoint
      // touches local files, and the arguments are not even parsed.
      if (ctx.shell && ctx.shell->GetType() == kShellSSH) {
        return ToolOutcome::Failure(Error(fmt::format(
            "当前是 SSH 会话，没有本地文件工具 {}；请使用 run_command 在远程主机上完成文件操作。", name)));
      }
      ApprovalStep step;
      if (preview && ctx.approval && ctx.approval->AskBeforeRun()) {
        // No preview means the call cannot succeed with these arguments or this file. It goes on
        // without asking, and the handler produces the error text for the model.
        if (auto request = preview(args)) {
          step = AwaitToolApproval(ctx, *request, RefusalTexts{buildDeniedFileContent, buildSoftTerminateFileContent});
          // Returning here keeps a refused call from taking a checkpoint or reaching the handler.
          if (step.refused) return std::move(*step.refused);
        }
      }
      // A writing tool records the file's previous state first, so the step can be undone.
      StepCoverage coverage = preview ? CheckpointFileStep(ctx, name, args) : StepCoverage{};
      // The handler must run after the checkpoint, which needs the file's state from before the
      // change. `step` keeps its default value when nobody was asked.
      ToolOutcome outcome = step.Mark(OutcomeOf(handler(ctx, args)));
      coverage.ApplyTo(outcome);
      return outcome;
    });
  };
  // Adapts a handler that needs nothing but its arguments to the table's signature. search_files
  // has its own lambda because it also needs the cancel token from the context.
  auto plain = [](Result<std::string> (*handler)(std::string_view)) {
    return [handler](const ToolContext&, std::string_view args) { return handler(args); };
  };
  row("read_file", plain(handleReadFile));
  row("write_file", plain(handleWriteFile), previewWriteFile);
  row("summarize_file", plain(handleSummarizeFile));
  row("search_files", [](const ToolContext& ctx, std::string_view args) { return handleSearchFiles(args, ctx.token); });
  row("edit_file_by_replace", plain(handleEditFileByReplace), previewEditFile);
  row("list_dir", plain(handleListDir));
}

// The names and required keys here have to stay in step with the rows in AddFileTools and the keys
// the handlers read, since nothing ties them together at compile time.
std::vector<nlohmann::json> FileToolCatalogEntries(bool english) {
  // Returns one of two views without copying, which works because the callers pass string
  // literals.
  auto pick = [english](std::string_view en, std::string_view zh) { return english ? en : zh; };
  std::vector<nlohmann::json> tools;
  tools.push_back(ToolCatalogEntry(
      "read_file",
      pick("Read the contents of a file at the specified path on the REAL local filesystem (not simulated — this "
           "operates on actual disk files)",
           "读取本机真实文件系统中指定路径的文件内容（不是模拟/沙盒，操作的是真实磁盘上的文件）"),
      {{"path", "string", pick("The full path of the file to read", "要读取的文件的完整路径")}}, {"path"}));
  // `overwrite` is left out of the required keys, matching the handler's default of appending. The
  // doubled backslash in the content description makes the model see the two characters \n and not
  // a line break.
  tools.push_back(ToolCatalogEntry(
      "write_file",
      pick("Write content to a file on the REAL local filesystem (this actually modifies files on disk). The DEFAULT "
           "behavior is to APPEND to the end of the file. If you want to completely rewrite the file, you must set "
           "overwrite to true.",
           "向本机真实文件系统中的指定文件写入内容（真的会修改磁盘上的文件）。默认行为是[追加]到文件末尾。如果你想完全重写文件，"
           "必须设置 overwrite 为 true。"),
      {{"path", "string", pick("The full absolute path of the file to write to", "要写入的文件的完整绝对路径")},
       {"content", "string",
        pick("The text content to write. NOTE: The system does NOT auto-add newlines! If you are appending a new "
             "line, you MUST manually include \\n at the beginning or end of your content.",
             "要写入的具体文本内容。注意：系统不会自动添加换行符！如果你是在追加新行，请务必在内容开头或结尾手动加上 \\n。")},
       {"overwrite", "boolean",
        pick("Whether to overwrite the file. true=clear original content and overwrite, false=append to the end "
             "(default).",
             "是否覆盖原文件。true=清空原内容并覆盖，false=保留原内容并追加在末尾(默认)。")}},
      {"path", "content"}));
  tools.push_back(ToolCatalogEntry(
      "summarize_file",
      pick("Summarize the contents of a file on the REAL local filesystem, useful for quickly understanding the "
           "file's purpose without reading the entire text",
           "总结本机真实文件系统中一个文件的内容，适用于快速了解文件作用而无需阅读全文"),
      {{"path", "string", pick("The full path of the file to summarize", "要总结的文件的完整路径")}}, {"path"}));
  // `dir` is optional here because the handler turns an empty value into ".".
  tools.push_back(ToolCatalogEntry(
      "search_files",
      pick("Search for files containing a specific keyword or regular expression in a directory on the REAL local "
           "filesystem",
           "在本机真实文件系统的指定目录中搜索包含特定关键字或正则表达式的文件"),
      {{"keyword", "string", pick("The keyword or regular expression to search for", "要搜索的关键字或正则表达式")},
       {"dir", "string",
        pick("The directory to search in (leave empty for current directory)", "要搜索的目录(留空则默认搜索当前目录)")}},
      {"keyword"}));
  tools.push_back(ToolCatalogEntry(
      "edit_file_by_replace",
      pick("Edit a file on the REAL local filesystem using search and replace. Provide an exact old code block to "
           "match and a new code block to replace it",
           "通过查找并替换的方式编辑本机真实文件系统中的文件。你需要提供必须被精确匹配的旧代码块和替换它的新代码块"),
      {{"path", "string", pick("The full path of the file to edit", "要编辑的文件的完整路径")},
       {"old_content", "string",
        pick("The old code block to be replaced. Must match exactly (including whitespace and newlines)",
             "要被替换的旧代码块，必须和文件中的原始内容一字不差(注意空格和换行)")},
       {"new_content", "string", pick("The new code block to replace the old one", "用于替换旧代码块的新代码块")}},
      {"path", "old_content", "new_content"}));
  tools.push_back(ToolCatalogEntry(
      "list_dir",
      pick("List files and subdirectories in the specified directory on the REAL local filesystem",
           "列出本机真实文件系统中指定目录下的文件和子目录结构，如果传空或者 '.' 作为参数，则返回 shell 环境的当前目录。"),
      {{"path", "string", pick("The full path of the directory to list", "要列出的目录的完整路径")}}, {"path"}));
  return tools;
}

}  // namespace qmt
