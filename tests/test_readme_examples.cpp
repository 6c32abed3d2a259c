// The user guide's examples, run as written: the commands and the expected
// text are taken from its pages (docs/guide-*.md), so that the two cannot
// drift apart.
//
// Each example runs in a private directory laid out as a clone after
// ./run_demo.sh: build/ holds the programs under test, demo/MODIS and
// demo/VIIRS the demo data of seed 1.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_harness.h"

#ifndef GUIDE_DIR
#define GUIDE_DIR ""
#endif

namespace {

namespace fs = std::filesystem;
using e2e::RunResult;
using e2e::Sandbox;

// The lines of the guide page `page` (such as "guide-batch.md").
std::vector<std::string> guide_lines(const std::string& page) {
  const std::string path = std::string(GUIDE_DIR) + "/" + page;
  const std::string text = e2e::read_file(path);
  if (text.empty()) throw std::runtime_error("cannot read " + path);
  return e2e::split_lines(text);
}

// The first fenced code block that starts after line `from` (exactly as
// written, trailing blanks kept, each line ending in '\n'); `from` is moved
// past its closing fence.
std::string next_block(const std::vector<std::string>& lines, std::size_t& from) {
  std::size_t i = from;
  while (i < lines.size() && !lines[i].starts_with("```")) ++i;
  if (i == lines.size())
    throw std::runtime_error("guide: no code block after line " + std::to_string(from + 1));
  std::string block;
  for (++i; i < lines.size() && !lines[i].starts_with("```"); ++i) block += lines[i] + "\n";
  from = i + 1;
  return block;
}

// Index of the first line at or after `from` that starts with `prefix`.
std::size_t find_line(const std::vector<std::string>& lines, const std::string& prefix,
                      std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) return i;
  }
  throw std::runtime_error("guide: no line starting with \"" + prefix + "\"");
}

// A directory laid out as the clone after ./run_demo.sh.
struct AfterDemo {
  AfterDemo() {
    const fs::path build = box.work() / "build";
    fs::create_directories(build / "tools");
    fs::create_symlink(e2e::program_from_env("RETRIEVE_LAND_AOD"), build / "retrieve_land_aod");
    fs::create_symlink(e2e::program_from_env("RETRIEVE_LAND_AOD_BATCH"),
                       build / "retrieve_land_aod_batch");
    fs::create_symlink(e2e::program_from_env("MAKE_DEMO_DATA"), build / "tools" / "make_demo_data");
    for (const char* flag : {"MODIS", "VIIRS"}) {
      const fs::path dir = box.work() / "demo" / flag;
      fs::create_directories(dir);
      for (const auto& entry : fs::directory_iterator(e2e::shared_demo_data(flag))) {
        fs::copy_file(entry.path(), dir / entry.path().filename());
      }
    }
  }
  RunResult shell(const std::string& script) const {
    return box.run("/bin/sh", {"-e", "-c", script});
  }
  Sandbox box;
};

TEST(ReadmeExamples, BatchExampleGivesTheTextShown) {
  const std::vector<std::string> lines = guide_lines("guide-batch.md");
  std::size_t at = find_line(lines, "**Example**");
  const std::string commands = next_block(lines, at);
  at = find_line(lines, "Standard error:", at);
  const std::string expected_err = next_block(lines, at);
  at = find_line(lines, "`results.csv`:", at);
  const std::string expected_csv = next_block(lines, at);

  AfterDemo d;
  const RunResult r = d.shell(commands);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, expected_err);
  EXPECT_EQ(d.box.read("results.csv"), expected_csv);
}

// The worked example of the single-pixel program: its CSV and its console
// lines, byte for byte (two of the console lines end in blanks).
TEST(ReadmeExamples, WorkedExampleShowsTheDemoRunExactly) {
  const std::vector<std::string> lines = guide_lines("guide-single-pixel.md");
  std::size_t at = find_line(lines, "`land_retrieval.csv`: a header line");
  const std::string expected_csv = next_block(lines, at);
  at = find_line(lines, "**Worked example.**", at);
  const std::string expected_out = next_block(lines, at);

  AfterDemo d;
  const RunResult r = d.shell("cd demo/MODIS && ../../build/retrieve_land_aod");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected_out);
  EXPECT_EQ(d.box.read("demo/MODIS/land_retrieval.csv"), expected_csv);
}

}  // namespace
