// The half of each reader's and writer's row that needs no file library:
// its name, how it recognises a file from the file's first bytes or name,
// and whether it is opened through the netCDF and HDF libraries.  The
// batch program's CSV runs tell by these rows, before loading those
// libraries, which runs to hand over (batch/hand_over.h); the rows' other
// half, how each format opens, is the registry's (runs/registry.h).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace aod::pipeline {

// The first bytes of an input file.  Only a regular file is probed (not
// standard input, a pipe or a FIFO): a pipe's first bytes belong to the
// one reader that follows.
struct FileHead {
  bool probed = false;  // a regular file, whose first bytes are read
  std::string bytes;    // at most kHeadBytes; fewer for a shorter file
};
inline constexpr std::size_t kHeadBytes = 8;
FileHead read_head(const std::string& path);

// How a reader's row recognises its file, from its name and first bytes.
using Recognises = bool (*)(const std::string& path, const FileHead& head);

bool netcdf_head(const std::string& path, const FileHead& head);  // netCDF classic or HDF5
bool hdf4_head(const std::string& path, const FileHead& head);
bool any_file(const std::string& path, const FileHead& head);

struct ReaderSignature {
  std::string_view name;
  Recognises recognises;
  bool file_libraries;  // opened through the netCDF and HDF libraries
};

// The input formats, in the order they are tried: the first that
// recognises a file reads it.  A VIIRS L1B file and a granule share their
// signature; the registry's row of the VIIRS reader looks inside the file.
inline constexpr ReaderSignature kReaderSignatures[] = {
    {"viirs_l1b", netcdf_head, true},
    {"modis_l1b", hdf4_head, true},
    {"granule", netcdf_head, true},
    {"csv", any_file, false},
};

struct WriterSignature {
  std::string_view name;
  // An output file named with this ending (in any case) is written by the
  // row unless a format is asked for; empty: only when asked for.
  std::string_view extension;
  bool file_libraries;
};

// The output formats.  An output of no row's extension is CSV, unless
// its extension is one of kForeignExtensions.
inline constexpr WriterSignature kWriterSignatures[] = {
    {"csv", ".csv", false},
    {"netcdf", ".nc", true},
    {"explain", "", false},
};

// The name endings of formats no writer writes (pictures, documents, other
// data formats), which an output file named without a format asked for is
// refused for rather than silently written as CSV.  Other unknown endings
// (".txt", ".out", ".dat") stay CSV.
inline constexpr std::string_view kForeignExtensions[] = {
    ".png",  ".jpg", ".jpeg", ".gif",  ".tif",     ".tiff", ".bmp", ".webp", ".svg", ".pdf",
    ".eps",  ".ps",  ".html", ".json", ".geojson", ".xml",  ".h5",  ".hdf",  ".hdf5", ".he5",
    ".zarr", ".zip", ".gz",   ".xlsx", ".xls",     ".parquet", ".feather", ".npy", ".npz",
};

// The ending of `output` (its file name's last ".xxx", in lower case) when
// it is one of kForeignExtensions, else empty.
std::string foreign_extension(std::string_view output);

// The writers of an output file named by its ending, for a message:
// ".csv (csv), .nc (netcdf)".
std::string writer_extensions(std::span<const WriterSignature> rows);

// The row of the name `name` of kReaderSignatures and kWriterSignatures
// (which must have it).
const ReaderSignature& reader_signature(std::string_view name);
const WriterSignature& writer_signature(std::string_view name);

// The row of `rows` that writes `output`: the one named `asked` (the
// command line's format or the trace), else the first whose extension
// `output` ends with, else the first row.  Nothing when `asked` names no
// row.
std::optional<std::size_t> writer_for(std::span<const WriterSignature> rows,
                                      std::string_view asked, std::string_view output);

// Whether a run of `inputs` (and a cloud mask, `cloud_mask`) writing with
// the row `writer` needs the file libraries: the writer needs them, a
// cloud mask is given, or an input is recognised by a reader that does.
bool needs_file_libraries(std::span<const ReaderSignature> readers,
                          std::span<const std::string> inputs, bool cloud_mask,
                          const WriterSignature& writer);

}  // namespace aod::pipeline
