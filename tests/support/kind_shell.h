#pragma once
// KindShell: a shell session that only has a kind, for code that decides by the kind
// of the task's shell (tool catalogues, external terminal command lines) and never
// runs anything in it.
#include <string>
#include <utility>

#include "shell/shell.h"

namespace qmt::testing {

class KindShell final : public IShell {
 public:
  explicit KindShell(std::string kind) : kind_(std::move(kind)) {}
  Status Close() override { return {}; }
  std::string GetName() const override { return kind_; }
  std::string GetPrompt() const override { return ""; }
  std::string GetType() const override { return kind_; }
  void Interrupt() override {}
  RunResult Run(const std::string&, const RunObserver*, CancelToken*) override { return {}; }
  Status SubmitStdin(const std::string&, const std::string&, bool) override { return {}; }

 private:
  std::string kind_;
};

}  // namespace qmt::testing
