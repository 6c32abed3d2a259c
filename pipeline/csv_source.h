// A CSV input as a source of the pipeline: the rows after the header line,
// read in blocks of whole records (a line end inside a quoted field
// belongs to its record), parsed on the worker threads.  A row that cannot
// be read as a pixel is a bad row with its reason; blank lines at the end
// of the input are dropped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pipeline/input.h"
#include "pipeline/pipeline.h"
#include "pipeline/rows.h"

namespace aod::pipeline {

// A quoted field still open this far into its record is taken as unclosed
// (csv::record_end): a stray quote costs one bad row, not the rest of the
// input held in memory.
inline constexpr std::size_t kMaxQuotedBytes = 1024 * 1024;

class CsvSource final : public PixelSource {
 public:
  // `body`: the input after its header line; `layout`: what the header
  // named.  Both must outlive the source.
  CsvSource(ByteSource& body, const Layout& layout);
  ~CsvSource() override;

  bool read(PixelBlock& b) override;
  void decode(PixelBlock& b) const override;
  std::uint64_t total() const override;

  const std::vector<std::string>& pass_through() const override;
  std::string_view id(const PixelBlock& b, std::size_t i, std::string& scratch) const override;
  std::string_view field(const PixelBlock& b, std::size_t i, std::size_t k) const override;

 private:
  class Reader;
  ByteSource& body_;
  const Layout& layout_;
  std::unique_ptr<Reader> reader_;
};

}  // namespace aod::pipeline
