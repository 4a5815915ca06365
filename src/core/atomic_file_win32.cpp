// Atomic writes on Windows: the temporary is made with CREATE_NEW under a random name,
// flushed, and put in the target's place by platform::AtomicReplace (ReplaceFileW keeps
// the target's attributes and access rights, as a file that exists keeps its mode on
// POSIX). Windows has no permission bits, so the modes are not used: what the program
// creates inherits the access rights of its folder, the user's own profile.
#include "core/atomic_file.h"

#include <process.h>

#include <random>

#include "platform/file_system.h"
#include "platform/win32/win32_support.h"

namespace qmt {
namespace {

using platform::win32::Narrow;
using platform::win32::UniqueHandle;

std::string Shown(const std::filesystem::path& path) { return Narrow(path.wstring()); }

Error SystemError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  return platform::win32::WindowsError(std::string(op) + " " + Shown(path), code);
}

Status WriteAllTo(HANDLE h, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return Fail(SystemError("write", path, ::GetLastError()));
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned /*mode*/, WriteSync sync) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // The writer's pid in the name tells a later start whose temporary it is; six random
  // characters follow, as mkostemp's on POSIX.
  const std::wstring base = path.wstring() + L".tmp-" + std::to_wstring(::_getpid()) + L"-";
  std::filesystem::path tmp;
  UniqueHandle file;
  for (int attempt = 0; attempt < 100 && !file.get(); ++attempt) {
    std::wstring name = base;
    for (int i = 0; i < 6; ++i) name += static_cast<wchar_t>(kChars[random() % (sizeof kChars - 1)]);
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      file = UniqueHandle(h);
      tmp = name;
    } else if (::GetLastError() != ERROR_FILE_EXISTS) {
      return Fail(SystemError("open", name, ::GetLastError()));
    }
  }
  if (!file.get()) return Fail(SystemError("open", base, ERROR_FILE_EXISTS));
  auto fail = [&](Error error) {
    file = UniqueHandle();
    ::DeleteFileW(tmp.c_str());
    return Fail(std::move(error));
  };
  if (auto written = WriteAllTo(file.get(), data, path); !written) return fail(written.error());
  if (sync == WriteSync::kDurable && !::FlushFileBuffers(file.get())) {
    return fail(SystemError("sync", path, ::GetLastError()));
  }
  file = UniqueHandle();
  if (auto replaced = platform::AtomicReplace(Narrow(tmp.wstring()), Narrow(path.wstring())); !replaced) {
    ::DeleteFileW(tmp.c_str());
    return Fail(replaced.error());
  }
  return {};
}

// NTFS journals the rename itself; the file's data is what needs the flush.
Status SyncWrittenFile(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(SystemError("open", path, ::GetLastError()));
  UniqueHandle file(h);
  if (!::FlushFileBuffers(file.get())) return Fail(SystemError("sync", path, ::GetLastError()));
  return {};
}

Status CreateFileIfMissing(const std::filesystem::path& path, unsigned /*mode*/) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS) return {};
    return Fail(SystemError("open", path, err));
  }
  ::CloseHandle(h);
  return {};
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(SystemError("open", path, ::GetLastError()));
  UniqueHandle file(h);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return Fail(SystemError("read", path, ::GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status MakeDirs(const std::filesystem::path& path, unsigned /*mode*/) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (part.empty() || part == "." || part == ".." || part == partial.root_path()) continue;
    if (partial == partial.root_path() || partial == partial.root_name()) continue;
    if (!::CreateDirectoryW(partial.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return Fail(SystemError("mkdir", partial, ::GetLastError()));
    }
    const DWORD attributes = ::GetFileAttributesW(partial.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(SystemError("mkdir", partial, ::GetLastError()));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(SystemError("mkdir", partial, ERROR_DIRECTORY));
  }
  return {};
}

}  // namespace qmt
