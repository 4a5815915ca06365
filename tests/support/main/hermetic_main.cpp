// The main of every test program: before any test runs, the process gets a home of its
// own (a fresh folder with empty rc files and the XDG folders under it) and loses the
// variables that make a shell read files of the machine, so nothing on this machine (a
// user's ~/.bashrc, ~/.ssh/config, XDG settings) decides a result and nothing is left in
// the real home. Every program a test starts inherits it. The folder goes at exit.
#include <gtest/gtest.h>

#include "support/hermetic_home.h"

int main(int argc, char** argv) {
  qmt::testing::HermeticHome home;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
