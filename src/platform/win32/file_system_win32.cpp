// Files on Windows through the wide-character calls, so any name the user has (in
// UTF-8 inside the program) reaches the system unchanged.
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <random>

#include "platform/file_system.h"
#include "platform/win32/win32_support.h"

namespace qmt::platform {
namespace {

using win32::UniqueHandle;

Error pathError(std::string_view op, const std::string& path, DWORD code) {
  return win32::WindowsError(std::string(op) + " " + path, code);
}

Error notRegular(const std::string& path) { return Error("open " + path + ": " + std::string(kNotRegularFileText)); }

FileType typeOf(DWORD attributes, DWORD reparseTag, FollowLinks follow) {
  if (follow == FollowLinks::kNo && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
    return FileType::kSymlink;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileType::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileType::kOther;
  return FileType::kRegular;
}

// Windows keeps no POSIX permission bits: these follow from the read-only attribute.
unsigned modeOf(DWORD attributes) {
  unsigned mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) mode |= 0111;
  return mode;
}

// Names that open a device in every folder ("CON", "nul.txt", "COM1"): the part of the
// last element before its first dot, compared without case.
bool IsDeviceName(const std::string& path) {
  size_t slash = path.find_last_of("\\/:");
  std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
  base = base.substr(0, base.find('.'));
  while (!base.empty() && (base.back() == ' ')) base.pop_back();
  std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return std::toupper(c); });
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : kDevices) {
    if (base == d) return true;
  }
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' &&
         base[3] <= '9';
}

// Paths in the device namespace ("\\.\pipe\x", "\\?\GLOBALROOT\..."); "\\?\C:\..." is
// an ordinary long path and stays allowed.
bool IsDeviceNamespace(const std::string& path) {
  if (path.size() < 4 || (path[0] != '\\' && path[0] != '/') || (path[1] != '\\' && path[1] != '/')) return false;
  if (path[2] == '.') return true;
  if (path[2] == '?') return !(path.size() >= 6 && path[5] == ':');
  return false;
}

struct Look {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  DWORD reparseTag = 0;
};

// The attributes of a path and, for a reparse point, its tag.
Result<Look> LookAt(const std::string& path) {
  std::wstring wide = win32::Widen(path);
  Look look;
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &look.data)) {
    return Fail(pathError("stat", path, ::GetLastError()));
  }
  if (look.data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    WIN32_FIND_DATAW found{};
    HANDLE h = ::FindFirstFileW(wide.c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      look.reparseTag = found.dwReserved0;
      ::FindClose(h);
    }
  }
  return look;
}

// A FILETIME (100-nanosecond steps since 1601) in nanoseconds since 1970.
int64_t nanosSinceEpoch(const FILETIME& ft) {
  constexpr int64_t kEpochSteps = 116444736000000000;  // 1601 to 1970
  const int64_t steps = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return (steps - kEpochSteps) * 100;
}

FileStatus statusOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileStatus s;
  s.modifiedNs = nanosSinceEpoch(info.ftLastWriteTime);
  s.type = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileType::kDirectory : FileType::kRegular;
  s.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  s.mode = modeOf(info.dwFileAttributes);
  return s;
}

}  // namespace

Result<FileStatus> StatPath(const std::string& path, FollowLinks follow) {
  auto look = LookAt(path);
  if (!look) return Fail(look.error());
  FileStatus s;
  s.type = typeOf(look->data.dwFileAttributes, look->reparseTag, follow);
  s.size = (static_cast<uint64_t>(look->data.nFileSizeHigh) << 32) | look->data.nFileSizeLow;
  s.mode = modeOf(look->data.dwFileAttributes);
  s.modifiedNs = nanosSinceEpoch(look->data.ftLastWriteTime);
  if (follow == FollowLinks::kYes && (look->data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // The attributes above are the link's own: ask the file it leads to.
    UniqueHandle h(::CreateFileW(win32::Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || !::GetFileInformationByHandle(h.get(), &info)) return Fail(pathError("stat", path, ::GetLastError()));
    return statusOf(info);
  }
  if (s.type == FileType::kRegular && (IsDeviceName(path) || IsDeviceNamespace(path))) s.type = FileType::kOther;
  return s;
}

Result<std::vector<DirEntry>> ReadDirEntries(const std::string& path) {
  auto look = LookAt(path);
  if (!look) return Fail(pathError("open", path, ERROR_PATH_NOT_FOUND));
  if (!(look->data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(pathError("open", path, ERROR_DIRECTORY));
  std::string pattern = path;
  if (pattern.empty() || (pattern.back() != '\\' && pattern.back() != '/')) pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileExW(win32::Widen(pattern).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                nullptr, 0);
  std::vector<DirEntry> entries;
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return entries;  // an empty folder (a drive's root)
    return Fail(pathError("open", path, err));
  }
  for (;;) {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") {
      DirEntry e;
      e.name = win32::Narrow(name);
      e.type = typeOf(found.dwFileAttributes, found.dwReserved0, FollowLinks::kNo);
      entries.push_back(std::move(e));
    }
    if (!::FindNextFileW(h, &found)) break;
  }
  DWORD err = ::GetLastError();
  ::FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return Fail(pathError("read", path, err));
  return entries;
}

Status AtomicReplace(const std::string& source, const std::string& target) {
  std::wstring from = win32::Widen(source), to = win32::Widen(target);
  if (::GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES &&
      ::ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    return {};
  }
  // No target yet, or one ReplaceFileW cannot take (it refuses some file systems):
  // a rename over it, written through before it returns.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(pathError("rename", target, ::GetLastError()));
  }
  return {};
}

Result<RegularFile> RegularFile::open(const std::string& path, Access access, unsigned createMode) {
  // Look before opening: a device name or a pipe opens something other than a file,
  // and opening a pipe connects to whoever serves it.
  if (IsDeviceName(path) || IsDeviceNamespace(path)) return Fail(notRegular(path));
  std::wstring wide = win32::Widen(path);
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    bool missing = err == ERROR_FILE_NOT_FOUND;
    if (!missing || access != Access::kAppend) return Fail(pathError("open", path, err));
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    return Fail(notRegular(path));
  }
  const bool reading = access != Access::kAppend;
  DWORD desired = reading ? GENERIC_READ : (FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES);
  DWORD disposition = reading ? OPEN_EXISTING : OPEN_ALWAYS;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (access == Access::kAppend && !(createMode & 0200)) flags = FILE_ATTRIBUTE_READONLY;
  UniqueHandle h(::CreateFileW(wide.c_str(), desired, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, disposition, flags, nullptr));
  if (!h) return Fail(pathError("open", path, ::GetLastError()));
  // The path may have been replaced between the look and the open.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Fail(notRegular(path));
  }
  int fd = win32::AdoptHandle(h.Release());
  if (fd < 0) return Fail(ErrnoError("open " + path, EMFILE));
  return RegularFile(UniqueFd(fd), statusOf(info), path);
}

Result<UniqueFd> CreateForWrite(const std::string& path, unsigned createMode, FollowLinks follow) {
  if (IsDeviceName(path) || IsDeviceNamespace(path)) return Fail(notRegular(path));
  std::wstring wide = win32::Widen(path);
  // Opened, not created over: CREATE_ALWAYS would follow a link to its target. With
  // FILE_FLAG_OPEN_REPARSE_POINT a link is opened as itself and refused below; the
  // file is emptied only once it is known to be the path's own.
  DWORD flags = (createMode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  if (follow == FollowLinks::kNo) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  UniqueHandle h(::CreateFileW(wide.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, flags,
                               nullptr));
  if (!h) return Fail(pathError("open", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return Fail(pathError("open", path, ::GetLastError()));
  // The runtime has no text for ELOOP: POSIX's own, as O_NOFOLLOW reports it there.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Fail(Error("open " + path + ": Too many levels of symbolic links"));
  }
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Fail(notRegular(path));
  }
  if (!::SetEndOfFile(h.get())) return Fail(pathError("open", path, ::GetLastError()));
  int fd = win32::AdoptHandle(h.Release());
  if (fd < 0) return Fail(ErrnoError("open " + path, EMFILE));
  return UniqueFd(fd);
}

namespace {

// Six characters of a name no other writer picks at the same time.
std::wstring randomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::random_device random;
  std::wstring out;
  for (int i = 0; i < 6; ++i) out += static_cast<wchar_t>(kChars[random() % (sizeof kChars - 1)]);
  return out;
}

}  // namespace

Result<UniqueFd> AnonymousTempFile() {
  wchar_t dir[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) return Fail(win32::LastError("temp file"));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = std::wstring(dir, n) + L"qmt-scratch-" + randomSuffix();
    // Deleted by the system when the last handle closes, whatever way the program ends.
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      return Fail(win32::LastError("temp file"));
    }
    int fd = win32::AdoptHandle(h);
    if (fd < 0) return Fail(ErrnoError("temp file", EMFILE));
    return UniqueFd(fd);
  }
  return Fail(win32::WindowsError("temp file", ERROR_FILE_EXISTS));
}

Result<std::string> MakeUniqueDir(const std::string& prefix) {
  const std::wstring base = win32::Widen(prefix);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = base + randomSuffix();
    if (::CreateDirectoryW(name.c_str(), nullptr)) return win32::Narrow(name);
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return Fail(pathError("mkdir", prefix + "XXXXXX", ::GetLastError()));
  }
  return Fail(pathError("mkdir", prefix + "XXXXXX", ERROR_ALREADY_EXISTS));
}

// Windows has no exchange of two names in one step.
Result<bool> ExchangePaths(const std::string&, const std::string&) { return false; }

Result<RegularFile> RegularFile::OpenRead(const std::string& path) { return open(path, Access::kRead, 0); }

Result<RegularFile> RegularFile::OpenListedRead(const std::string& path) {
  return open(path, Access::kListedRead, 0);
}

Result<RegularFile> RegularFile::OpenAppend(const std::string& path, unsigned createMode) {
  return open(path, Access::kAppend, createMode);
}

Result<size_t> RegularFile::Read(std::span<char> buffer) {
  DWORD got = 0;
  DWORD chunk = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(win32::HandleOf(fd_.get()), buffer.data(), chunk, &got, nullptr)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(pathError("read", path_, err));
  }
  return static_cast<size_t>(got);
}

Result<size_t> RegularFile::ReadAt(uint64_t offset, std::span<char> buffer) {
  // An offset of its own: the position Read uses stays where it was.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  HANDLE h = win32::HandleOf(fd_.get());
  LARGE_INTEGER position{};
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, &position, FILE_CURRENT)) return Fail(pathError("read", path_, ::GetLastError()));
  DWORD got = 0;
  DWORD chunk = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
  BOOL ok = ::ReadFile(h, buffer.data(), chunk, &got, &at);
  DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  // A synchronous handle's read at an offset moves its position: put it back.
  ::SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
  if (!ok) {
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(pathError("read", path_, err));
  }
  return static_cast<size_t>(got);
}

Status RegularFile::Append(std::string_view data) {
  HANDLE h = win32::HandleOf(fd_.get());
  LARGE_INTEGER before{};
  if (!::GetFileSizeEx(h, &before)) return Fail(pathError("write", path_, ::GetLastError()));
  while (!data.empty()) {
    // The all-ones offset writes at the end of the file, whatever another writer did.
    OVERLAPPED atEnd{};
    atEnd.Offset = atEnd.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), chunk, &written, &atEnd)) {
      DWORD err = ::GetLastError();
      // Cut back to the length before the call, so no partial write stays behind.
      FILE_END_OF_FILE_INFO end{};
      end.EndOfFile = before;
      ::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end);
      return Fail(pathError("write", path_, err));
    }
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace qmt::platform
