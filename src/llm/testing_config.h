#pragma once
// Test helper (header only, used by tests): a fresh configuration root in a temporary
// folder, with the live configuration and model capabilities loaded from it, removed
// again when the object goes away. Also restores the provider family hosts.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/model_capabilities.h"
#include "llm/provider_registry.h"

namespace qmt::testing {

class TempConfigRoot {
 public:
  TempConfigRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmt-llm-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr) << "mkdtemp failed";
    root_ = tmpl;
    auto st = InitConfig(root_);
    EXPECT_TRUE(st) << st.error().message();
    auto mc = InitModelCapabilities();
    EXPECT_TRUE(mc) << mc.error().message();
    SetProviderFamilyHosts({});
  }
  ~TempConfigRoot() {
    SetProviderFamilyHosts({});
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempConfigRoot(const TempConfigRoot&) = delete;
  TempConfigRoot& operator=(const TempConfigRoot&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string ConfigText() const {
    std::FILE* f = std::fopen((root_ / "data/config/config.json").c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace qmt::testing
