// A swath as a source of the pipeline (granule/swath.h: a NetCDF
// granule, a sensor's L1B files): blocks of rows of its leading dimension
// read as stored (under the library lock, since the netCDF and HDF
// libraries are not thread-safe), unpacked and screened on the worker
// threads.  A pixel screened out (an input at its fill value or outside its
// valid range, not land, cloudy) gets its outcome and is not retrieved.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "granule/given_uncertainty.h"
#include "granule/swath.h"
#include "pipeline/pipeline.h"

namespace aod::runs {

class SwathSource final : public pipeline::PixelSource {
 public:
  // Blocks of `rows_per_block` rows; `library` guards every call into the
  // netCDF and HDF5 libraries of the run.
  SwathSource(const granule::Swath& reader, std::size_t rows_per_block, std::mutex& library);
  // With an uncertainty asked for: the granule's own reflectance
  // uncertainties, read with the rows of each block.  Without them, those
  // the swath reads with its rows (Swath::has_own_uncertainty), if any.
  void give_uncertainties(const granule::GivenUncertaintyReader* given) { given_ = given; }

  bool read(pipeline::PixelBlock& b) override;
  void decode(pipeline::PixelBlock& b) const override;
  std::uint64_t total() const override { return reader_.pixels(); }
  // A few blocks of whole output chunks: one being read, one written, the
  // others retrieved, each by all the threads.
  std::size_t blocks_in_flight(std::size_t) const override { return 4; }
  std::uint32_t qa_flags_of_every_pixel() const override {
    return reader_.qa_flags_of_every_pixel();
  }

  // A granule pixel's id is its number in storage order, from 1.
  const std::vector<std::string>& pass_through() const override { return none_; }
  std::string_view id(const pipeline::PixelBlock& b, std::size_t i,
                      std::string& scratch) const override;
  std::string_view field(const pipeline::PixelBlock&, std::size_t, std::size_t) const override {
    return {};
  }

 private:
  const granule::Swath& reader_;
  std::size_t rows_per_block_;
  std::mutex& library_;
  std::size_t next_row_ = 0;
  std::vector<std::string> none_;
  const granule::GivenUncertaintyReader* given_ = nullptr;
};

}  // namespace aod::runs
