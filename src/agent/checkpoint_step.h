#pragma once
// The checkpoint of one agent step, taken by the tools that can change files just
// before they do, and what the step's record says about it: the checkpoint's id, and
// why the step is not (wholly) covered when it is not.
//
// A capture that fails never stops the step: the step runs and its record says
// "failed" (the failure is printed in red).
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/tool.h"

namespace qmt {

class IShell;

struct StepCoverage {
  std::string checkpointId;  // empty when nothing was captured
  std::string notCovered;    // a NotCovered text, or empty

  void ApplyTo(ToolOutcome& outcome) const {
    outcome.checkpointId = checkpointId;
    outcome.notCovered = notCovered;
  }
};

// Before a writing file tool: the previous state of the file named by the arguments'
// "path" (already rewritten to this machine's path). Nothing without a store.
StepCoverage CheckpointFileStep(const ToolContext& ctx, std::string_view tool, std::string_view arguments);

// Before run_command: on an SSH session nothing can be captured ("ssh"); in a local
// shell whose folder is inside a git work tree, a snapshot of that tree, else
// "outside_git". A command that may act beyond the work tree is "outside_folder" even
// with a snapshot. `shell` is held by the caller (its lease).
StepCoverage CheckpointCommandStep(const ToolContext& ctx, IShell& shell, const std::string& command);

// Whether a command run in `cwd` may change things beyond `folder`: programs that act on
// the system (packages, services, processes, other hosts, administrator rights) or
// paths that lead out of the folder (absolute, home-relative, or relative ones that
// climb out of it from `cwd`).
bool CommandMayReachOutside(std::string_view command, const std::filesystem::path& cwd,
                            const std::filesystem::path& folder);

}  // namespace qmt
