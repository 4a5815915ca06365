#pragma once
// Choosing and starting a shell kind by the name a client asks for: the built-in kinds
// first ("cmd", "ssh" with the index of a configured host, "wsl", "pwsh",
// "powershell"), then the user terminal of that name (the built-in bash on Linux).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "shell/kinds.h"

namespace qmt {

inline constexpr std::string_view kSshIndexOutOfRange = "ssh 索引越界";

// Checks without starting anything (the kind names a lower-cased type): an SSH index
// outside the configured host list, checked on the full 64-bit value, gives
// "ssh 索引越界"; an unknown kind "不支持的 shell 类型: <kind>". Both kInvalid.
Status CheckShellKind(std::string_view kind, int64_t sshIndex);

// CheckShellKind, then the kind's start operation; its errors unchanged.
Result<StartedShell> StartShellOfKind(std::string_view kind, int64_t sshIndex);

}  // namespace qmt
