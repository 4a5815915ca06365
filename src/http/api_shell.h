#pragma once
// The shell and agent control API (RegisterShellRoutes in routes.h registers it).
#include <string>
#include <vector>

#include "core/error.h"

namespace qmt::http {

// The attachments of an input checked against the chosen model: loadable for the
// task, and images only for a model service that can see them.
Status validateTaskAttachments(const std::string& taskId, const std::string& providerId, const std::string& model,
                               const std::vector<std::string>& ids);

}  // namespace qmt::http
