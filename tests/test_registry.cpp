// The registry of readers and writers: a reader of a format of its own (a
// toy text format) registered by a test and run through the batch
// program's front end, which then reads it as it reads any swath, into
// CSV and NetCDF alike; without its row the same file is CSV text.  And
// the recognising half of the rows, which the CSV program hands over by.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "batch/command_line.h"
#include "batch/run.h"
#include "e2e_harness.h"
#include "granule/swath.h"
#include "pipeline/formats.h"
#include "runs/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace aod;

constexpr std::string_view kToyMagic = "AODTOY\n";

// The pixels, one per row: the ten reals and the month.
const char* const kPixels[] = {
    "0.1,0.08,0.12,35,40,20,130,10.3,15.2,0.4,7",
    "0.12,0.09,0.15,48,160,35,20,-60.2,-12.8,1.2,1",
    "0.07,0.05,0.09,20,90,5,300,25.0,48.5,0.2,11",
};

// The toy format: "AODTOY", then a pixel a line, its eleven values
// separated by commas; a swath of one dimension, `pixel`.
class ToySwath final : public granule::Swath {
 public:
  explicit ToySwath(const std::string& path) : path_(path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::replace(line.begin(), line.end(), ',', ' ');
      std::istringstream row(line);
      PixelInput p;
      row >> p.refw466 >> p.refw644 >> p.refw212 >> p.solar_zenith >> p.solar_azimuth >>
          p.view_zenith >> p.view_azimuth >> p.longitude >> p.latitude >> p.height_km >> p.month;
      pixels_.push_back(p);
    }
    dims_ = {{"pixel", pixels_.size()}};
  }
  const std::string& path() const override { return path_; }
  const std::vector<granule::Dimension>& dims() const override { return dims_; }
  std::size_t rows() const override { return pixels_.size(); }
  std::size_t row_pixels() const override { return 1; }
  void read_raw(std::size_t first, std::size_t count, granule::RawRows& raw) const override {
    raw.first = first;
    raw.count = count;
    raw.values.assign(1, std::vector<unsigned char>(count * sizeof(PixelInput)));
    std::memcpy(raw.values[0].data(), &pixels_[first], count * sizeof(PixelInput));
  }
  void decode(const granule::RawRows& raw, std::span<PixelInput> pixels,
              std::span<std::uint8_t> screen) const override {
    std::memcpy(pixels.data(), raw.values[0].data(), raw.count * sizeof(PixelInput));
    for (std::size_t i = 0; i < raw.count; ++i) {
      screen[i] = static_cast<std::uint8_t>(granule::Screen::retrieve);
    }
  }

 private:
  std::string path_;
  std::vector<PixelInput> pixels_;
  std::vector<granule::Dimension> dims_;
};

bool toy_head(const std::string&, const pipeline::FileHead& head) {
  return head.probed && std::string_view(head.bytes).starts_with(kToyMagic.substr(0, 6));
}

runs::OpenedInput open_toy(const runs::RunOptions& options, const runs::Registry&,
                           pipeline::CancelFlag*) {
  runs::OpenedInput in;
  in.swath = std::make_unique<ToySwath>(options.input);
  in.input_file = options.input;
  return in;
}

const runs::ReaderRow kToyRow{{"toy", toy_head, false}, nullptr, nullptr, "reading the input",
                              open_toy};

struct BatchRun {
  int status;
  std::string err;
  std::string output;
};

BatchRun run(const std::vector<std::string>& args, const runs::Registry& registry) {
  std::vector<std::string_view> views(args.begin(), args.end());
  const batch::CommandLine cl = batch::parse_command_line(views);
  std::ostringstream err;
  BatchRun r{batch::run_batch(cl.options, err, false, nullptr, registry), err.str(), {}};
  if (cl.options.output != "-" && fs::exists(cl.options.output)) {
    r.output = e2e::read_file(cl.options.output);
  }
  return r;
}

TEST(Registry, AReaderOfItsOwnRunsThroughTheBatchProgram) {
  e2e::Sandbox box;
  const fs::path data = e2e::shared_demo_data("MODIS");
  std::string toy(kToyMagic);
  std::string csv =
      "refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,view_azimuth,"
      "longitude,latitude,height_km,month\n";
  for (const char* p : kPixels) {
    toy += std::string(p) + "\n";
    csv += std::string(p) + "\n";
  }
  box.write("pixels.toy", toy);
  box.write("pixels.csv", csv);
  const std::string dir = box.work().string() + "/";
  const std::vector<std::string> common{"--instrument", "MODIS", "--data", data.string()};
  const auto args = [&](const std::string& in, const std::string& out) {
    std::vector<std::string> a = common;
    a.insert(a.end(), {"-o", dir + out, dir + in});
    return a;
  };
  runs::Registry with_toy = batch::batch_registry();
  with_toy.add_reader(kToyRow);
  const runs::Registry plain = batch::batch_registry();

  // The same pixels as CSV rows, read by the default rows.
  const BatchRun rows = run(args("pixels.csv", "rows.csv"), plain);
  ASSERT_EQ(rows.status, 0) << rows.err;
  // What the summary says of pixels, where the rows' says rows.
  std::string pixels_summary = rows.err.substr(rows.err.find(':'));
  ASSERT_NE(pixels_summary.find("rows"), std::string::npos) << rows.err;
  for (std::size_t at; (at = pixels_summary.find("rows")) != std::string::npos;) {
    pixels_summary.replace(at, 4, "pixels");
  }

  const struct {
    const char* what;
    const runs::Registry& registry;
    const char* output;
    int status;
  } cases[] = {
      {"toy to CSV", with_toy, "toy.csv", 0},
      {"toy to NetCDF", with_toy, "toy.nc", 0},
      {"toy without its row: CSV text without a CSV header", plain, "plain.csv", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const BatchRun r = run(args("pixels.toy", c.output), c.registry);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find("pixels.toy"), std::string::npos) << r.err;
      EXPECT_TRUE(r.output.empty());
      continue;
    }
    // Pixels where the rows were rows: the same counts, the same lines.
    EXPECT_EQ(r.err.substr(r.err.find(':')), pixels_summary);
    if (std::string_view(c.output).ends_with(".csv")) {
      EXPECT_EQ(r.output, rows.output);
    } else {
      EXPECT_TRUE(r.output.starts_with("\x89HDF")) << "no NetCDF-4 output";
    }
  }
}

// The recognising half: what the CSV program hands over, by the rows.
TEST(Registry, FileLibrariesAreNeededAsTheRowsSay) {
  e2e::Sandbox box;
  box.write("a.nc", std::string("CDF\x01", 4) + std::string(8, '\0'));
  box.write("b.hdf", std::string("\x0e\x03\x13\x01", 4) + std::string(8, '\0'));
  box.write("c.csv", "refw466\n");
  const auto& csv = pipeline::writer_signature("csv");
  const auto& netcdf = pipeline::writer_signature("netcdf");
  const struct {
    std::string input;
    bool cloud_mask;
    const pipeline::WriterSignature& writer;
    bool needed;
  } cases[] = {
      {box.file("a.nc").string(), false, csv, true},
      {box.file("b.hdf").string(), false, csv, true},
      {box.file("c.csv").string(), false, csv, false},
      {box.file("c.csv").string(), false, netcdf, true},
      {box.file("c.csv").string(), true, csv, true},
      {"-", false, csv, false},  // standard input is never probed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::vector<std::string> inputs{c.input};
    EXPECT_EQ(pipeline::needs_file_libraries(pipeline::kReaderSignatures, inputs, c.cloud_mask,
                                             c.writer),
              c.needed);
  }
  const struct {
    std::string_view asked, output, writer;
  } writers[] = {{"", "out.nc", "netcdf"}, {"", "out.NC", "netcdf"}, {"", ".nc", "csv"},
                 {"", "out.csv", "csv"},   {"csv", "out.nc", "csv"}, {"explain", "-", "explain"}};
  for (const auto& w : writers) {
    SCOPED_TRACE(std::string(w.output));
    EXPECT_EQ(pipeline::kWriterSignatures[*pipeline::writer_for(pipeline::kWriterSignatures,
                                                                 w.asked, w.output)]
                  .name,
              w.writer);
  }
}

}  // namespace
