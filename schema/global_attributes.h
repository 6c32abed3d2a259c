// The global attributes of a retrieved product, declared once: what the
// file is (Conventions, title), what made it and when (source, history),
// from which pixels (instrument, the input files with their sizes and
// SHA-256 digests) and with which tables (the data files, likewise), and
// what the input says of its observation (schema/acquisition.h: platform,
// sensor and time coverage, and the same under the names satpy's readers
// give a data set, which its CF reader takes from a file's attributes).
// The NetCDF writer and the Python package's Dataset both
// write the rows of this table, in its order; only where a value comes
// from differs (a run's OutputMetadata in C++, the Dataset's own run in
// Python).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace aod {

// The CF conventions every output follows.
inline constexpr std::string_view kConventions = "CF-1.10";

// A file the product was made from: named as opened.
struct FileDigest {
  std::string name;        // as opened
  std::uint64_t size = 0;  // bytes
  std::string sha256;      // 64 lower-case hexadecimal digits
};

// What a run tells its output about itself: the values of the global
// attributes that are not constants, and the band centres the band
// coordinate holds (schema/coordinates.h).
struct OutputMetadata {
  std::string source;   // program and version
  std::string history;  // time and command line
  std::string instrument;
  // What the input says of its observation (schema/acquisition.h:
  // AcquisitionAttributes); empty where it says nothing.
  std::string platform;
  std::string sensor;
  std::string time_coverage_start;  // ISO 8601, UTC
  std::string time_coverage_end;
  std::string platform_name;
  std::string start_time;
  std::string end_time;
  std::string input_file;                      // the input as given (its files, comma-separated)
  std::array<float, NLWAV> band_centres_um{};  // 0.47, 0.55, 0.65, 2.1 um bands
  std::vector<FileDigest> data_files;
  // The files the pixels were read from (none for standard input).
  std::vector<FileDigest> input_files;
  // The output as messages name it, when the file written is a temporary
  // one put in its place at the end; empty: the path written.
  std::string output_name;
  // The run asks for the optical depth's uncertainty: the file also has
  // the uncertainty's variables (schema/output_variables.h,
  // kUncertaintyVariables), after the others.
  bool uncertainty = false;
  // The time of each row of the pixels (schema/coordinates.h, kRowTimeUnits)
  // where the input gives scan times; empty where it does not.  Not a
  // global attribute: the writer's `time` coordinate.
  std::vector<double> row_times;
};

enum class AttributeSource : std::uint8_t {
  constant,  // `constant`, a text
  text,      // the OutputMetadata member `text`; not written when it is empty
  // The files of the OutputMetadata member `files`: NAME_count (int), then
  // for each file, i from 1, NAME_i (its name), NAME_i_size (bytes, uint64)
  // and NAME_i_sha256 (text).
  files,
};

struct GlobalAttribute {
  std::string_view name;
  AttributeSource source;
  std::string_view constant;
  std::string OutputMetadata::*text;
  std::vector<FileDigest> OutputMetadata::*files;
};

namespace attribute_detail {

constexpr GlobalAttribute constant(std::string_view name, std::string_view value) {
  return {name, AttributeSource::constant, value, nullptr, nullptr};
}
constexpr GlobalAttribute text(std::string_view name, std::string OutputMetadata::*member) {
  return {name, AttributeSource::text, "", member, nullptr};
}
constexpr GlobalAttribute files(std::string_view name,
                                std::vector<FileDigest> OutputMetadata::*member) {
  return {name, AttributeSource::files, "", nullptr, member};
}

}  // namespace attribute_detail

// In the order they are written.
inline constexpr std::array kGlobalAttributes{
    attribute_detail::constant("Conventions", kConventions),
    attribute_detail::constant("title", "Aerosol optical depth over land"),
    attribute_detail::text("source", &OutputMetadata::source),
    attribute_detail::text("history", &OutputMetadata::history),
    attribute_detail::text("instrument", &OutputMetadata::instrument),
    attribute_detail::text("platform", &OutputMetadata::platform),
    attribute_detail::text("sensor", &OutputMetadata::sensor),
    attribute_detail::text("time_coverage_start", &OutputMetadata::time_coverage_start),
    attribute_detail::text("time_coverage_end", &OutputMetadata::time_coverage_end),
    attribute_detail::text("input_file", &OutputMetadata::input_file),
    attribute_detail::files("data_file", &OutputMetadata::data_files),
    attribute_detail::files("input_file", &OutputMetadata::input_files),
    attribute_detail::text("platform_name", &OutputMetadata::platform_name),
    attribute_detail::text("start_time", &OutputMetadata::start_time),
    attribute_detail::text("end_time", &OutputMetadata::end_time),
};

// The name of the attribute of file `i` (from 1) of the files row `row`:
// NAME_i, or NAME_i_SUFFIX ("size", "sha256").
std::string file_attribute(const GlobalAttribute& row, std::size_t i, std::string_view suffix = {});
// The name of the count attribute of the files row `row`: NAME_count.
std::string file_count_attribute(const GlobalAttribute& row);

// The row of the files of the OutputMetadata member `member`.
const GlobalAttribute& files_row(std::vector<FileDigest> OutputMetadata::*member);

}  // namespace aod
