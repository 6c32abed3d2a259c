/*
 * Reads, edits and creates HDF4 files through the library's SD interface. Each function opens its
 * file in a local Sd, hands the library's statuses to check, which turns FAIL into an exception,
 * and leaves closing to the destructor. No file handle is kept between calls, so each edit starts
 * from the file on disk.
 */
#include "l1b_hdf4_edit.h"

#include <mfhdf.h>

#include <stdexcept>

namespace l1b_hdf4 {

namespace {

// An HDF4 file open for as long as the object lives.
class Sd {
 public:
  // path_ is set before the check, which puts it in the message. A failed open leaves sd_ at FAIL,
  // so there is nothing to close when this throws.
  Sd(const std::filesystem::path& file, int32 access) : path_(file.string()) {
    sd_ = SDstart(path_.c_str(), access);
    check(sd_, "cannot be opened");
  }
  ~Sd() {
    if (sd_ != FAIL) SDend(sd_);
  }
  Sd(const Sd&) = delete;
  Sd& operator=(const Sd&) = delete;
  int32 id() const { return sd_; }
  void check(int32 status, const std::string& what) const {
    if (status == FAIL) throw std::runtime_error(path_ + ": " + what);
  }
  // An unknown name gives the index FAIL, which SDselect refuses in turn, so one check covers both
  // calls. The caller ends access to the returned id.
  int32 data_set(const char* name) const {
    const int32 sds = SDselect(sd_, SDnametoindex(sd_, name));
    check(sds, std::string("no data set ") + name);
    return sds;
  }

 private:
  std::string path_;
  int32 sd_ = FAIL;
};

int32 hdf_type(Stored t) {
  switch (t) {
    case Stored::int8:
      return DFNT_INT8;
    case Stored::int16:
      return DFNT_INT16;
    case Stored::float32:
      return DFNT_FLOAT32;
  }
  return DFNT_INT16;
}

}  // namespace

std::string global_text(const std::filesystem::path& file, const char* name) {
  const Sd sd(file, DFACC_READ);
  const int32 k = SDfindattr(sd.id(), name);
  sd.check(k, std::string("no attribute ") + name);
  char found[H4_MAX_NC_NAME];
  int32 type = 0;
  int32 count = 0;
  sd.check(SDattrinfo(sd.id(), k, found, &type, &count), name);
  // Sized by the stored count, with no terminator added: 5 characters give a string of size 5.
  std::string s(static_cast<std::size_t>(count), '\0');
  sd.check(SDreadattr(sd.id(), k, s.data()), name);
  return s;
}

void set_global_text(const std::filesystem::path& file, const char* name,
                     const std::string& value) {
  const Sd sd(file, DFACC_WRITE);
  sd.check(SDsetattr(sd.id(), name, DFNT_CHAR8, static_cast<int32>(value.size()), value.data()),
           name);
}

void set_reals(const std::filesystem::path& file, const char* data_set, const char* att,
               const std::vector<float>& values) {
  const Sd sd(file, DFACC_WRITE);
  const int32 sds = sd.data_set(data_set);
  sd.check(SDsetattr(sds, att, DFNT_FLOAT32, static_cast<int32>(values.size()), values.data()),
           att);
  sd.check(SDendaccess(sds), data_set);
}

void write_file(const std::filesystem::path& file, const std::string& core,
                const std::vector<DataSet>& data_sets) {
  Sd sd(file, DFACC_CREATE);
  sd.check(SDsetattr(sd.id(), "CoreMetadata.0", DFNT_CHAR8, static_cast<int32>(core.size()),
                     core.data()),
           "CoreMetadata.0");
  for (const DataSet& d : data_sets) {
    std::vector<int32> dims(d.dims.begin(), d.dims.end());
    const int32 sds = SDcreate(sd.id(), d.name.c_str(), hdf_type(d.type),
                               static_cast<int32>(dims.size()), dims.data());
    sd.check(sds, "creating " + d.name);
    // Compression has to be set before the values are written.
    if (d.deflated) {
      comp_info c{};
      c.deflate.level = 1;
      sd.check(SDsetcompress(sds, COMP_CODE_DEFLATE, &c), d.name);
    }
    if (!d.values.empty()) {
      std::vector<int32> start(dims.size(), 0);
      // A zero start, no stride and dims as the edges write the whole array in one call, so values
      // must hold all its bytes: int16 of 2 x 3 needs 12.
      sd.check(SDwritedata(sds, start.data(), nullptr, dims.data(),
                           const_cast<unsigned char*>(d.values.data())),
               d.name);
    }
    sd.check(SDendaccess(sds), d.name);
  }
}

}  // namespace l1b_hdf4
