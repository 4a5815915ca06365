#pragma once
// Real media for the speech and image tests: audio made by sox, checked by ffprobe,
// and a small valid PNG. Header only; used by the unit tests of the agent and the
// integration tests of this folder.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/test_helpers.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace qmt::testing {

struct ProgramRun {
  int status = -1;
  std::string output;  // standard output and error, merged
};

// Runs a program to its end, collecting its output.
inline Result<ProgramRun> RunProgram(const std::vector<std::string>& argv) {
  platform::SpawnOptions opts;
  opts.argv = argv;
  auto child = platform::SpawnPiped(opts);
  if (!child) return Fail(child.error());
  child->stdinWrite.Reset();
  ProgramRun run;
  char buf[4096];
  for (;;) {
    auto n = platform::ReadSome(child->stdoutRead.get(), std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    run.output.append(buf, *n);
  }
  auto status = child->process.Wait();
  if (!status) return Fail(status.error());
  run.status = *status;
  return run;
}

// A short 8 kHz 16-bit mono sine tone made by sox, as WAV bytes ("wav") or MP3 bytes ("mp3").
inline Result<std::string> MakeTone(const std::string& format = "wav", double seconds = 0.3) {
  TempDir dir;
  std::string path = (dir.path() / ("tone." + format)).string();
  auto run = RunProgram({"sox", "-n", "-r", "8000", "-b", "16", "-c", "1", path, "synth", std::to_string(seconds), "sine", "440"});
  if (!run) return Fail(run.error());
  if (run->status != 0) return Fail("sox failed: " + run->output);
  return ReadFileText(path);
}

// The audio stream of a file as ffprobe sees it: "codec_name,sample_rate,channels"
// (for example "pcm_s16le,8000,1"); an error when ffprobe cannot decode it.
inline Result<std::string> ProbeAudio(const std::filesystem::path& path) {
  auto run = RunProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                         "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", path.string()});
  if (!run) return Fail(run.error());
  std::string out = run->output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (run->status != 0 || out.empty()) return Fail("ffprobe cannot decode " + path.string() + ": " + run->output);
  return out;
}

// A valid 1x1 PNG (red pixel).
inline std::string TinyPNG() {
  static const unsigned char kBytes[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53,
      0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x08, 0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00,
      0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xDD, 0x8D, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E,
      0x44, 0xAE, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(kBytes), sizeof kBytes);
}

}  // namespace qmt::testing
