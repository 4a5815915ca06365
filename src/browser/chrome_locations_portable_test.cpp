/*
 * Checks that windowsChromeLocations turns the install folders it is given into full chrome.exe
 * paths, in argument order and with empty ones left out.
 */
#include <gtest/gtest.h>

#include "browser/chrome_launch.h"

namespace qmt::browser {
namespace {

TEST(ChromeLocationsTest, WindowsInstallFoldersInOrderSkippingUnsetOnes) {
  struct Case {
    const char* programFiles;
    const char* programFilesX86;
    const char* localAppData;
    std::vector<std::string> want;
  } cases[] = {
      {R"(C:\Program Files)", R"(C:\Program Files (x86))", R"(C:\Users\u\AppData\Local)",
       {R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
        R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)",
        R"(C:\Users\u\AppData\Local\Google\Chrome\Application\chrome.exe)"}},
      {"", R"(D:\x86)", "", {R"(D:\x86\Google\Chrome\Application\chrome.exe)"}},
      {"", "", "", {}},
  };
  for (const auto& c : cases) {
    const ChromeLocations where = windowsChromeLocations(c.programFiles, c.programFilesX86, c.localAppData);
    // The bare program name is expected in each case, even when no folder is set and fixedPaths is
    // empty.
    EXPECT_EQ(where.programNames, std::vector<std::string>{"chrome.exe"});
    std::vector<std::string> got;
    for (const auto& p : where.fixedPaths) got.push_back(p.string());
    // The three inputs are joined into the failure message because the loop runs the cases inside
    // one test.
    EXPECT_EQ(got, c.want) << c.programFiles << "|" << c.programFilesX86 << "|" << c.localAppData;
  }
}

}  // namespace
}  // namespace qmt::browser
