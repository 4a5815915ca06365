#pragma once
// Test helper (header only, used by tests): a fresh configuration root in a temporary
// folder, with the live configuration and model capabilities loaded from it, removed
// again when the object goes away. Also restores the provider family hosts.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/model_capabilities.h"
#include "core/test_helpers.h"
#include "llm/provider_registry.h"

namespace qmt::testing {

class TempConfigRoot {
 public:
  TempConfigRoot() {
    auto st = InitConfig(root());
    EXPECT_TRUE(st) << st.error().message();
    auto mc = InitModelCapabilities();
    EXPECT_TRUE(mc) << mc.error().message();
    SetProviderFamilyHosts({});
  }
  ~TempConfigRoot() { SetProviderFamilyHosts({}); }
  TempConfigRoot(const TempConfigRoot&) = delete;
  TempConfigRoot& operator=(const TempConfigRoot&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::string ConfigText() const { return ReadFileText(root() / "data/config/config.json"); }

 private:
  TempDir dir_;
};

}  // namespace qmt::testing
