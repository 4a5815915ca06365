/*
 * Turns checkpoints into manifest JSON and back, and compares or restores single kept paths.
 * ToJson and CheckpointFromJson share one set of keys, so a key changed in one has to change in
 * the other. StateOf supplies the present state of a path, from which ChangeFor names what a
 * restore would do and RestoreFile does it. Both treat a path that did not exist first, then
 * links, then plain files, and a change to one usually needs the same change in the other to keep
 * previews true.
 */
#include "agent/checkpoint_manifest.h"

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "platform/file_system.h"

namespace qmt {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A file that did not exist is written as its path and flag alone; fileFromJson fills the rest
// with zeros and empty strings. Otherwise a link carries its target and a plain file its blob
// name, never both.
json toJson(const CheckpointFile& f) {
  json j{{"path", f.path}, {"existed", f.existed}};
  if (!f.existed) return j;
  j["mode"] = f.mode;
  j["size"] = f.size;
  if (f.symlink) {
    j["symlink"] = true;
    j["link_target"] = f.linkTarget;
  } else {
    j["blob"] = f.blob;
  }
  return j;
}

CheckpointFile fileFromJson(const json& j) {
  CheckpointFile f;
  f.path = j.value("path", "");
  f.existed = j.value("existed", false);
  f.mode = j.value("mode", 0u);
  f.size = j.value("size", uint64_t{0});
  f.symlink = j.value("symlink", false);
  f.linkTarget = j.value("link_target", "");
  f.blob = j.value("blob", "");
  return f;
}

}  // namespace

Result<Checkpoint> CheckpointFromJson(const std::string& text) {
  // With exceptions off, malformed text parses to a discarded value, which is no object, so broken
  // JSON and a bare array meet the same error.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return Fail(Error::Invalid("checkpoint manifest is not a JSON object"));
  Checkpoint c;
  c.id = j.value("id", "");
  c.taskId = j.value("task_id", "");
  c.callId = j.value("call_id", "");
  c.kind = j.value("kind", "");
  c.label = j.value("label", "");
  c.seq = j.value("seq", uint64_t{0});
  c.bytes = j.value("bytes", uint64_t{0});
  if (auto t = ParseTimestamp(j.value("created_at", ""))) c.createdAt = *t;
  for (const auto& f : j.value("files", json::array())) c.files.push_back(fileFromJson(f));
  for (const auto& t : j.value("trees", json::array())) {
    c.trees.push_back({t.value("work_tree", ""), t.value("shadow", ""), t.value("commit", "")});
  }
  for (const auto& s : j.value("skipped", json::array())) {
    c.skipped.push_back({s.value("path", ""), s.value("size", uint64_t{0})});
  }
  // The id is the one field that must be present; the others keep a default when their key is
  // absent.
  if (c.id.empty()) return Fail(Error::Invalid("checkpoint manifest without id"));
  return c;
}

PathState StateOf(const std::string& path) {
  PathState s;
  // Any failure of the stat, not only a missing file, reads as an absent path.
  auto st = platform::StatPath(path, platform::FollowLinks::kNo);
  if (!st) return s;
  s.exists = true;
  s.mode = st->mode;
  s.size = st->size;
  s.directory = st->type == platform::FileType::kDirectory;
  if (st->type == platform::FileType::kSymlink) {
    s.symlink = true;
    std::error_code ec;
    s.linkTarget = fs::read_symlink(path, ec).string();
  }
  return s;
}

// What restoring `f` would do to the path as it is now; none when it is as kept.
std::optional<std::string> ChangeFor(const CheckpointFile& f, const fs::path& dir) {
  PathState now = StateOf(f.path);
  if (!f.existed) return now.exists && !now.directory ? std::optional<std::string>("removed") : std::nullopt;
  if (!now.exists) return "recreated";
  if (f.symlink) return now.symlink && now.linkTarget == f.linkTarget ? std::nullopt : std::optional<std::string>("restored");
  // Type, mode and size are compared first, so bytes are read only when these agree. A kept 0644
  // file now at 0666 is "restored" without opening either copy.
  if (now.symlink || now.directory || now.mode != f.mode || now.size != f.size) return "restored";
  auto kept = ReadWholeFile(dir / f.blob);
  auto current = ReadWholeFile(f.path);
  if (kept && current && *kept == *current) return std::nullopt;
  return "restored";
}

Status RestoreFile(const CheckpointFile& f, const fs::path& dir) {
  std::error_code ec;
  PathState now = StateOf(f.path);
  if (!f.existed) {
    if (now.exists && !now.directory) fs::remove(f.path, ec);
    if (ec) return Fail(fmt::format("remove {}: {}", f.path, ec.message()));
    return {};
  }
  fs::create_directories(fs::path(f.path).parent_path(), ec);
  if (f.symlink) {
    if (now.exists && !now.directory) fs::remove(f.path, ec);
    fs::create_symlink(f.linkTarget, f.path, ec);
    if (ec) return Fail(fmt::format("symlink {}: {}", f.path, ec.message()));
    return {};
  }
  auto data = ReadWholeFile(dir / f.blob);
  // The kept bytes are read before the path is replaced, so an unreadable blob leaves the present
  // file in place.
  if (!data) return Fail(data.error());
  // Through a link the file itself takes the link's place, as it was.
  if (now.symlink) fs::remove(f.path, ec);
  QMT_TRY(WriteFileAtomic(f.path, *data, f.mode));
  // The mask keeps the permission, setuid, setgid and sticky bits: 0100644 & 07777 is 0644.
  // Setting them explicitly makes the result independent of the umask.
  fs::permissions(f.path, static_cast<fs::perms>(f.mode & 07777), fs::perm_options::replace, ec);
  if (ec) return Fail(fmt::format("chmod {}: {}", f.path, ec.message()));
  return {};
}

json ToJson(const Checkpoint& c) {
  json files = json::array();
  for (const auto& f : c.files) files.push_back(toJson(f));
  json trees = json::array();
  for (const auto& t : c.trees) trees.push_back({{"work_tree", t.workTree}, {"shadow", t.shadow}, {"commit", t.commit}});
  json skipped = json::array();
  for (const auto& s : c.skipped) skipped.push_back({{"path", s.path}, {"size", s.size}});
  return json{{"id", c.id},       {"task_id", c.taskId},   {"call_id", c.callId},
              {"kind", c.kind},   {"label", c.label},      {"seq", c.seq},
              {"created_at", FormatRFC3339(c.createdAt)},  {"files", files},
              {"trees", trees},   {"skipped", skipped},    {"bytes", c.bytes}};
}

json ToJson(const std::vector<RestoreChange>& changes) {
  json out = json::array();
  for (const auto& c : changes) out.push_back({{"kind", c.kind}, {"path", c.path}});
  return out;
}

}  // namespace qmt
