/*
 * Runs the display check over combinations of the two variables, with scoped guards that put the
 * process's environment back after each case.
 */
#include "desktop/web_view_loader.h"

#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qmt::desktop {
namespace {

// Sets (or with none unsets) one variable of the test's own environment for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, since setenv may invalidate the pointer getenv gave. None records
    // that the variable was unset, which the destructor restores as unset, not as empty.
    if (const char* old = ::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(WebViewLoaderTest, OnlyANonEmptyDisplayCounts) {
  struct Case {
    std::optional<std::string> display, wayland;
    bool want;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"", "", false},
      {":99", std::nullopt, true},
      {"", "wayland-0", true},
  };
  for (const auto& c : cases) {
    // Both variables are set or unset in every case, so a display in the environment the test
    // itself runs in cannot sway the result.
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(DisplayConfigured(), c.want) << c.display.value_or("(unset)") << " / " << c.wayland.value_or("(unset)");
  }
}

}  // namespace
}  // namespace qmt::desktop
