// The demo granule as MODIS files, HDF4 through the HDF4 library: the
// 1 km observation file (MOD021KM), its geolocation (MOD03) and its cloud
// mask (MOD35_L2), with the products' data set names, dimension names,
// attributes and ECS inventory metadata.  See tools/demo_l1b.h.
#include <mfhdf.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tools/demo_l1b_values.h"

namespace aod::demo {

namespace {

// A data set as the HDF-EOS swath lists it.
struct SwathField {
  // Unsuffixed dimension names keep StructMetadata.0 and the dimension maps in step, since both
  // refer to a dimension by its bare name.
  std::string name;
  // An HDF4 number type; it must be one hdf_type_name knows, or building the swath metadata
  // throws.
  int32 type = 0;
  std::vector<std::string> dims;  // without the ":swath" suffix
  // Parallel to dims: sizes[k] is the length of dims[k].
  std::vector<int32> sizes;
  int32 ref = 0;  // of the SDS, for the swath's Vgroup
};

// An HDF4 file being written; every call checked.
class Hdf4File {
 public:
  // With `chunk_lines`, a data set of `lines` lines is stored in chunks
  // of that many lines (a scan), each compressed on its own, as the
  // products store them; otherwise each data set is compressed whole.
  explicit Hdf4File(const std::string& path, int32 lines = 0, int32 chunk_lines = 0)
      : path_(path), lines_(lines), chunk_lines_(chunk_lines) {
    // DFACC_CREATE replaces an existing file of that name. If it fails, the constructor throws
    // with nothing open, so the destructor is not needed.
    sd_ = SDstart(path.c_str(), DFACC_CREATE);
    if (sd_ == FAIL) throw std::runtime_error(path + ": cannot be created as HDF4");
  }
  // Closes the file when an exception skips close(). The status is dropped here because a
  // destructor must not throw; close() is the path that reports a failed ending.
  ~Hdf4File() {
    if (sd_ != FAIL) SDend(sd_);
  }
  // The object owns the SD identifier; a copy would end the same identifier twice.
  Hdf4File(const Hdf4File&) = delete;
  Hdf4File& operator=(const Hdf4File&) = delete;
  // Turns the library's FAIL into an exception naming the file and the step, so a failed call
  // cannot leave a half-written file that looks complete to the caller.
  void check(intn status, const std::string& what) const {
    if (status == FAIL) throw std::runtime_error(path_ + ": " + what);
  }
  int32 sd() const { return sd_; }
  // `id` is either the file's identifier (a global attribute) or a data set's. The stored count is
  // v.size(), so the terminating NUL is not part of the attribute.
  void text(int32 id, const char* name, const std::string& v) const {
    check(SDsetattr(id, name, DFNT_CHAR8, static_cast<int32>(v.size()), v.c_str()), name);
  }
  // The library takes untyped bytes, so `type` must be the HDF type of T: DFNT_UINT16 goes with
  // std::uint16_t, for example. The compiler does not check the pair.
  template <typename T>
  void numbers(int32 id, const char* name, int32 type, const std::vector<T>& v) const {
    check(SDsetattr(id, name, type, static_cast<int32>(v.size()), v.data()), name);
  }
  // A data set of `rank` dimensions named `dim_names`, written whole from
  // `data`, closed again.  `attrs` sets its attributes.
  template <typename T, typename F>
  void data_set(const char* name, int32 type, std::vector<int32> dims,
                const std::vector<std::string>& dim_names, const T* data, F attrs) const {
    // The order matters: create, name the dimensions, choose chunking and compression, set the
    // attributes, then write the data. The storage scheme has to be settled before the first value
    // is written.
    const int32 sds = SDcreate(sd_, name, type, static_cast<int32>(dims.size()), dims.data());
    check(sds == FAIL ? FAIL : SUCCEED, std::string("creating ") + name);
    for (std::size_t k = 0; k < dims.size(); ++k) {
      // Data sets of one file that use the same dimension name share that dimension, so a name
      // must stand for the same length throughout the file.
      check(SDsetdimname(SDgetdimid(sds, static_cast<intn>(k)), dim_names[k].c_str()), name);
    }
    comp_info c{};
    c.deflate.level = 4;
    // Chunks are used where the second-to-last dimension is the granule's lines. The rank test
    // comes first, so that a one-dimensional set such as the scan start times does not index below
    // zero. The 5 km tie points have fewer lines and are compressed whole.
    if (chunk_lines_ > 0 && dims.size() >= 2 && dims[dims.size() - 2] == lines_) {
      HDF_CHUNK_DEF chunk{};
      // Starts from the full shape and then cuts it down: {5, 2030, 1354} with 10 chunk lines
      // becomes chunks of {1, 10, 1354}, one band of one scan; {2030, 1354} becomes {10, 1354}.
      for (std::size_t k = 0; k < dims.size(); ++k) chunk.comp.chunk_lengths[k] = dims[k];
      if (dims.size() == 3) chunk.comp.chunk_lengths[0] = 1;
      chunk.comp.chunk_lengths[dims.size() - 2] = chunk_lines_;
      chunk.comp.comp_type = COMP_CODE_DEFLATE;
      chunk.comp.cinfo = c;
      // HDF_CHUNK_DEF is a union; HDF_COMP in the flags tells the library to read its `comp`
      // member, the one filled above.
      check(SDsetchunk(sds, chunk, HDF_CHUNK | HDF_COMP), name);
    } else {
      check(SDsetcompress(sds, COMP_CODE_DEFLATE, &c), name);
    }
    attrs(sds);
    // The reference number is taken while the data set is open, because write_swath_vgroups needs
    // it after the SD identifiers are gone.
    SwathField field{name, type, {}, dims, SDidtoref(sds)};
    // "10*nscans:MODIS_SWATH_Type_L1B" is listed as "10*nscans". A name without a colon is kept
    // whole, as find then returns npos.
    for (const std::string& d : dim_names) field.dims.push_back(d.substr(0, d.find(':')));
    fields_.push_back(field);
    std::vector<int32> start(dims.size(), 0);
    // Start zero, no stride and `dims` as the edge lengths write the full array in one call, so
    // `data` must hold the product of the dims. The const_cast is there because the C interface
    // takes a non-const pointer.
    check(SDwritedata(sds, start.data(), nullptr, dims.data(), const_cast<T*>(data)), name);
    check(SDendaccess(sds), name);
  }
  // sd_ is cleared before SDend, so that if the check throws, the destructor does not end the same
  // identifier again.
  void close() {
    const int32 sd = sd_;
    sd_ = FAIL;
    check(SDend(sd), "closing");
  }
  // Still valid after close(); finish uses the list once more when it adds the Vgroups.
  const std::vector<SwathField>& fields() const { return fields_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int32 lines_ = 0;
  int32 chunk_lines_ = 0;
  int32 sd_ = FAIL;
  // Mutable because data_set is const and still records here. The order of writing becomes the
  // order of the fields in the metadata.
  mutable std::vector<SwathField> fields_;  // recorded as the data sets are written
};

// A map of a geolocation dimension onto a data dimension: data index =
// offset + increment * geolocation index.
struct DimensionMap {
  const char* geo;
  const char* data;
  int offset;
  int increment;
};

// Gives the spelling StructMetadata.0 uses for a type. An unlisted type throws rather than
// yielding metadata that does not describe the data.
const char* hdf_type_name(int32 t) {
  switch (t) {
    case DFNT_INT8:
      return "DFNT_INT8";
    case DFNT_UINT8:
      return "DFNT_UINT8";
    case DFNT_INT16:
      return "DFNT_INT16";
    case DFNT_UINT16:
      return "DFNT_UINT16";
    case DFNT_INT32:
      return "DFNT_INT32";
    case DFNT_FLOAT32:
      return "DFNT_FLOAT32";
    case DFNT_FLOAT64:
      return "DFNT_FLOAT64";
    default:
      throw std::logic_error("no HDF-EOS name for the data type");
  }
}

// Decides both the metadata group and the Vgroup of a field, so the two descriptions agree.
// Everything else, angles and height included, counts as a data field.
bool is_geo_field(const std::string& name) { return name == "Latitude" || name == "Longitude"; }

// StructMetadata.0 of a file holding one swath, as the HDF-EOS library
// writes it: the swath's dimensions with their sizes, its dimension maps,
// and its geolocation and data fields with their types and dimensions.
std::string struct_metadata(const std::string& swath, const std::vector<SwathField>& fields,
                            const std::vector<DimensionMap>& maps) {
  // Collects each dimension once, in the order of first use and with the size seen there. A vector
  // searched in turn keeps that order, which a map would lose.
  std::vector<std::pair<std::string, int32>> dims;
  for (const SwathField& f : fields) {
    for (std::size_t k = 0; k < f.dims.size(); ++k) {
      bool known = false;
      for (const auto& d : dims) known = known || d.first == f.dims[k];
      if (!known) dims.emplace_back(f.dims[k], f.sizes[k]);
    }
  }
  std::string s = "GROUP=SwathStructure\n\tGROUP=SWATH_1\n\t\tSwathName=\"" + swath +
                  "\"\n\t\tGROUP=Dimension\n";
  // Objects are numbered from 1. In the observation file the first field gives Dimension_1 =
  // Band_250M with size 2, followed by 10*nscans and Max_EV_frames.
  for (std::size_t k = 0; k < dims.size(); ++k) {
    const std::string o = "Dimension_" + std::to_string(k + 1);
    s += "\t\t\tOBJECT=" + o + "\n\t\t\t\tDimensionName=\"" + dims[k].first +
         "\"\n\t\t\t\tSize=" + std::to_string(dims[k].second) + "\n\t\t\tEND_OBJECT=" + o + "\n";
  }
  s += "\t\tEND_GROUP=Dimension\n\t\tGROUP=DimensionMap\n";
  for (std::size_t k = 0; k < maps.size(); ++k) {
    const std::string o = "DimensionMap_" + std::to_string(k + 1);
    s += "\t\t\tOBJECT=" + o + "\n\t\t\t\tGeoDimension=\"" + maps[k].geo +
         "\"\n\t\t\t\tDataDimension=\"" + maps[k].data +
         "\"\n\t\t\t\tOffset=" + std::to_string(maps[k].offset) +
         "\n\t\t\t\tIncrement=" + std::to_string(maps[k].increment) + "\n\t\t\tEND_OBJECT=" + o +
         "\n";
  }
  // The swath has no indexed maps, but the empty group is still written as part of the structure.
  s += "\t\tEND_GROUP=DimensionMap\n\t\tGROUP=IndexDimensionMap\n\t\tEND_GROUP=IndexDimensionMap\n";
  // Two passes over the same list, geolocation fields first, because each kind has its own group;
  // the numbering restarts at 1 in each.
  for (const bool geo : {true, false}) {
    const std::string group = geo ? "GeoField" : "DataField";
    s += "\t\tGROUP=" + group + "\n";
    int k = 0;
    for (const SwathField& f : fields) {
      if (is_geo_field(f.name) != geo) continue;
      const std::string o = group + "_" + std::to_string(++k);
      std::string list;
      // Builds the quoted, comma-separated list in storage order, slowest dimension first, such as
      // "Band_250M","10*nscans","Max_EV_frames".
      for (const std::string& d : f.dims) list += (list.empty() ? "\"" : ",\"") + d + "\"";
      s += "\t\t\tOBJECT=" + o + "\n\t\t\t\t" + group + "Name=\"" + f.name +
           "\"\n\t\t\t\tDataType=" + hdf_type_name(f.type) + "\n\t\t\t\tDimList=(" + list +
           ")\n\t\t\tEND_OBJECT=" + o + "\n";
    }
    s += "\t\tEND_GROUP=" + group + "\n";
  }
  // Closes the swath, then adds empty grid and point structures, since the file holds neither.
  s += "\t\tGROUP=MergedFields\n\t\tEND_GROUP=MergedFields\n\tEND_GROUP=SWATH_1\n"
       "END_GROUP=SwathStructure\nGROUP=GridStructure\nEND_GROUP=GridStructure\n"
       "GROUP=PointStructure\nEND_GROUP=PointStructure\nEND\n";
  return s;
}

// The swath's Vgroups, through which the HDF-EOS library finds its fields:
// one of class SWATH named after the swath, holding in this order the
// "Geolocation Fields", "Data Fields" and "Swath Attributes" Vgroups (class
// "SWATH Vgroup"), which hold the fields' data sets.
void write_swath_vgroups(const std::string& path, const std::string& swath,
                         const std::vector<SwathField>& fields) {
  // Vgroups belong to the lower-level H and V interfaces, so the file is opened again through
  // them. The SD interface must have closed it first, which finish sees to.
  const int32 fid = Hopen(path.c_str(), DFACC_RDWR, 0);
  if (fid == FAIL) throw std::runtime_error(path + ": cannot be reopened for its Vgroups");
  const auto check = [&](intn status, const char* what) {
    if (status == FAIL) throw std::runtime_error(path + ": " + what);
  };
  // The V interface has to be started on the file before a Vgroup can be attached.
  check(Vstart(fid), "Vstart");
  // Reference -1 asks Vattach for a new Vgroup. The returned identifier stays attached until the
  // Vdetach loop below.
  const auto vgroup = [&](const char* name, const char* vclass) {
    const int32 vg = Vattach(fid, -1, "w");
    check(vg, "Vattach");
    check(Vsetname(vg, name), "Vsetname");
    check(Vsetclass(vg, vclass), "Vsetclass");
    return vg;
  };
  const int32 top = vgroup(swath.c_str(), "SWATH");
  const int32 geo = vgroup("Geolocation Fields", "SWATH Vgroup");
  const int32 data = vgroup("Data Fields", "SWATH Vgroup");
  const int32 attrs = vgroup("Swath Attributes", "SWATH Vgroup");
  // The order of insertion is the order of the children in the swath. "Swath Attributes" stays
  // empty but still takes its place as the third.
  for (const int32 child : {geo, data, attrs}) check(Vinsert(top, child), "Vinsert");
  for (const SwathField& f : fields) {
    // Links to the data set already in the file by tag and reference number; no data are copied.
    // DFTAG_NDG is the tag that goes with a reference from SDidtoref.
    check(Vaddtagref(is_geo_field(f.name) ? geo : data, DFTAG_NDG, f.ref), "Vaddtagref");
  }
  // Each Vgroup must be detached before Vend, and Vend must come before Hclose.
  for (const int32 vg : {attrs, data, geo, top}) check(Vdetach(vg), "Vdetach");
  check(Vend(fid), "Vend");
  check(Hclose(fid), "Hclose");
}

// Closes `f`, first giving it the HDF-EOS structure of swath `swath` when
// the layout asks for it.
void finish(Hdf4File& f, ModisLayout layout, const std::string& swath,
            const std::vector<DimensionMap>& maps) {
  // The global attributes need the SD interface still open, while the Vgroups need it closed,
  // hence the test on both sides of close(). This must follow the last data_set call, or a field
  // would be missing from both descriptions.
  if (layout == ModisLayout::hdf_eos) {
    f.text(f.sd(), "HDFEOSVersion", "HDFEOS_V2.19");
    f.text(f.sd(), "StructMetadata.0", struct_metadata(swath, f.fields(), maps));
  }
  f.close();
  if (layout == ModisLayout::hdf_eos) write_swath_vgroups(f.path(), swath, f.fields());
}

// Every 5th value of the 1 km field from the third on: the 5 km tie points
// of the products (406 x 271 of a 2,030 x 1,354 granule).
std::vector<float> tie_points(const std::vector<float>& v, int lines, int pixels) {
  std::vector<float> out;
  for (int l = 2; l < lines; l += 5) {
    for (int p = 2; p < pixels; p += 5) {
      out.push_back(v[static_cast<std::size_t>(l) * static_cast<std::size_t>(pixels) +
                      static_cast<std::size_t>(p)]);
    }
  }
  return out;
}
// The number of values tie_points takes along n, for n of at least 3: (2030 - 3) / 5 + 1 = 406 and
// (1354 - 3) / 5 + 1 = 271. It sizes the data sets, so a disagreement with that loop would make
// the write read outside the vector.
int32 tie_count(int n) { return static_cast<int32>((n - 3) / 5 + 1); }

// One single-valued ODL object. Strings are quoted; numbers such as VERSIONID pass quoted = false.
std::string odl_object(const std::string& name, const std::string& value, bool quoted = true) {
  return "    OBJECT                 = " + name + "\n      NUM_VAL              = 1\n" +
         "      VALUE                = " + (quoted ? "\"" + value + "\"" : value) +
         "\n    END_OBJECT             = " + name + "\n\n";
}

// The ECS inventory metadata (CoreMetadata.0) of a product.
std::string core_metadata(const std::string& short_name, const std::string& file_name) {
  // LOCALGRANULEID repeats the file's own name, so the caller passes the same string it opens the
  // file with.
  return "\nGROUP                  = INVENTORYMETADATA\n  GROUPTYPE            = MASTERGROUP\n\n"
         "  GROUP                  = COLLECTIONDESCRIPTIONCLASS\n\n" +
         odl_object("SHORTNAME", short_name) + odl_object("VERSIONID", "61", false) +
         "  END_GROUP              = COLLECTIONDESCRIPTIONCLASS\n\n"
         "  GROUP                  = ECSDATAGRANULE\n\n" +
         odl_object("LOCALGRANULEID", file_name) +
         "  END_GROUP              = ECSDATAGRANULE\n\n"
         "  GROUP                  = RANGEDATETIME\n\n" +
         odl_object("RANGEBEGINNINGDATE", kL1bDate) + odl_object("RANGEBEGINNINGTIME", kL1bTime) +
         odl_object("RANGEENDINGDATE", kL1bDate) + odl_object("RANGEENDINGTIME", kL1bEndTime) +
         "  END_GROUP              = RANGEDATETIME\n\n"
         "END_GROUP              = INVENTORYMETADATA\n\nEND\n";
}

// The product is the one part that varies, so the three files of a granule share the rest of their
// names and can be matched by it.
std::string modis_name(const char* product) {
  return std::string(product) + "." + kL1bNameDate + ".061.2023258113000.hdf";
}

// The attributes common to the three files, in either layout; StructMetadata.0 is left to finish
// because it depends on the data sets written later.
void globals(const Hdf4File& f, const char* product, const std::string& name) {
  f.text(f.sd(), "CoreMetadata.0", core_metadata(product, name));
  f.text(f.sd(), "ArchiveMetadata.0",
         "\nGROUP                  = ARCHIVEDMETADATA\n  GROUPTYPE            = MASTERGROUP\n"
         "END_GROUP              = ARCHIVEDMETADATA\n\nEND\n");
  f.text(f.sd(), "Comment",
         "Demo granule made by make_demo_data from the demo tables: synthetic, not a "
         "measurement.");
}

}  // namespace

// Writes the three files one after another, each in its own block: open, global attributes, data
// sets, finish. Each file is closed before the next is begun, and an exception on the way closes
// the current one through its destructor.
std::vector<std::string> write_modis_l1b(const std::filesystem::path& dir, const L1bDemo& d,
                                         ModisLayout layout) {
  const bool eos = layout == ModisLayout::hdf_eos;
  // Zero turns chunking off in Hdf4File, so the other layout compresses each data set whole.
  const int32 chunk = eos ? 10 : 0;  // one scan
  const auto lines = static_cast<int32>(d.lines);
  const auto pixels = static_cast<int32>(d.pixels);
  // Widened before multiplying, so the product is not formed in int.
  const std::size_t n = static_cast<std::size_t>(d.lines) * static_cast<std::size_t>(d.pixels);
  const std::string obs_name = modis_name("MOD021KM");
  const std::string geo_name = modis_name("MOD03");
  const std::string cm_name = modis_name("MOD35_L2");
  // The part after the colon is the swath's name and must equal the one given to finish below.
  const std::string along = "10*nscans:MODIS_SWATH_Type_L1B";
  const std::string across = "Max_EV_frames:MODIS_SWATH_Type_L1B";
  {
    Hdf4File f((dir / obs_name).string(), lines, chunk);
    globals(f, "MOD021KM", obs_name);
    // Band 1 (0.645 um) and band 2 of the 250 m bands; bands 3 (0.469 um)
    // to 7 (2.13 um) of the 500 m bands, aggregated to 1 km.
    std::vector<std::uint16_t> ev250(2 * n);
    // Band after band: the value of band slot b at pixel i is at b * n + i, matching the {bands,
    // lines, pixels} shape.
    std::vector<std::uint16_t> ev500(5 * n);
    for (std::size_t i = 0; i < n; ++i) {
      ev250[i] = d.band[1][i];
      ev250[n + i] = d.band[1][i];
      // The demo has three bands, so the others borrow values: band 2 repeats band 1, and bands 4
      // to 6 repeat band 3. The loop also fills slot 4 (band 7), which the next line overwrites
      // with the 2.13 um values, so the order of the two lines matters.
      for (std::size_t b = 0; b < 5; ++b) ev500[b * n + i] = d.band[0][i];
      ev500[4 * n + i] = d.band[2][i];
    }
    // Attributes shared by both reflectance fields. `scales` and `offsets` hold one entry per band
    // slot, in the order of band_names.
    const auto ev_attrs = [&](int32 sds, const std::vector<float>& scales,
                              const std::vector<float>& offsets, const char* band_names) {
      f.text(sds, "long_name", "Earth View Reflective Solar Bands Scaled Integers");
      f.text(sds, "units", "none");
      f.text(sds, "band_names", band_names);
      f.numbers(sds, "valid_range", DFNT_UINT16, std::vector<std::uint16_t>{0, kModisValidMax});
      f.numbers(sds, "_FillValue", DFNT_UINT16, std::vector<std::uint16_t>{kStoredFill});
      f.numbers(sds, "reflectance_scales", DFNT_FLOAT32, scales);
      f.numbers(sds, "reflectance_offsets", DFNT_FLOAT32, offsets);
      f.text(sds, "reflectance_units", "none");
      if (eos) {
        // The other calibrations the products give of the same integers
        // (radiance and corrected counts), which the field's readers offer.
        // Radiance = reflectance factor x E0 / pi, E0 the band's
        // approximate mean solar irradiance at 1 AU, W m-2 um-1.
        const bool band1 = band_names[0] == '1';
        // Must have as many entries as `scales`, since the loop below indexes both with k. The
        // first character of band_names tells the two fields apart.
        const std::vector<float> e0 =
            band1 ? std::vector<float>{1604.0f, 989.0f}
                  : std::vector<float>{2087.0f, 1850.0f, 478.0f, 242.0f, 75.9f};
        std::vector<float> radiance(scales.size());
        std::vector<float> counts(scales.size(), 0.12500f);
        std::vector<float> zero(scales.size(), 0.0f);
        for (std::size_t k = 0; k < scales.size(); ++k) {
          radiance[k] = static_cast<float>(static_cast<double>(scales[k]) *
                                           static_cast<double>(e0[k]) / 3.141592653589793);
        }
        f.numbers(sds, "radiance_scales", DFNT_FLOAT32, radiance);
        // The reflectance offsets serve again: radiance differs from reflectance by a factor, so
        // the same stored count stands for zero in both.
        f.numbers(sds, "radiance_offsets", DFNT_FLOAT32, offsets);
        f.text(sds, "radiance_units", "Watts/m^2/micrometer/steradian");
        f.numbers(sds, "corrected_counts_scales", DFNT_FLOAT32, counts);
        f.numbers(sds, "corrected_counts_offsets", DFNT_FLOAT32, zero);
        f.text(sds, "corrected_counts_units", "counts");
      }
    };
    f.data_set("EV_250_Aggr1km_RefSB", DFNT_UINT16, {2, lines, pixels},
               {"Band_250M:MODIS_SWATH_Type_L1B", along, across}, ev250.data(), [&](int32 sds) {
                 // Both slots take band 1's packing because both hold its integers.
                 ev_attrs(sds, {kModisBands[1].scale, kModisBands[1].scale},
                          {kModisBands[1].offset, kModisBands[1].offset}, "1,2");
               });
    // The scales follow the integers copied into ev500: slots 0 to 3 unpack with band 3's scale
    // and offset, slot 4 with band 7's. Changing the copies without these would unpack to wrong
    // reflectances.
    std::vector<float> s500(5, kModisBands[0].scale);
    std::vector<float> o500(5, kModisBands[0].offset);
    s500[4] = kModisBands[2].scale;
    o500[4] = kModisBands[2].offset;
    // Each scan's start, TAI-93 seconds.
    const std::vector<double> starts = scan_starts_tai93(d.lines, 10);
    f.data_set("EV start time", DFNT_FLOAT64, {static_cast<int32>(starts.size())},
               {"nscans:MODIS_SWATH_Type_L1B"}, starts.data(), [&](int32 sds) {
                 f.text(sds, "long_name", "TAI time at start of scan replicated across the swath");
                 f.text(sds, "units", "seconds since 1993-01-01T00:00:00Z");
                 f.numbers(sds, "valid_range", DFNT_FLOAT64, std::vector<double>{0.0, 2.0e9});
                 f.numbers(sds, "_FillValue", DFNT_FLOAT64, std::vector<double>{-999.0});
               });
    f.data_set("EV_500_Aggr1km_RefSB", DFNT_UINT16, {5, lines, pixels},
               {"Band_500M:MODIS_SWATH_Type_L1B", along, across}, ev500.data(),
               [&](int32 sds) { ev_attrs(sds, s500, o500, "3,4,5,6,7"); });
    // Each band's uncertainty index, 15 where the value is no data.
    const auto indexes = [&](const std::vector<std::uint16_t>& ev, std::size_t bands) {
      std::vector<std::uint8_t> ui(bands * n);
      const auto row = static_cast<std::size_t>(d.pixels);
      for (std::size_t b = 0; b < bands; ++b) {
        for (std::size_t i = 0; i < n; ++i) {
          ui[b * n + i] = ev[b * n + i] > kModisValidMax
                              ? kModisNoUncertaintyIndex
                              : modis_uncertainty_index(i / row, i % row, b);
        }
      }
      return ui;
    };
    // One entry per band slot in both vectors. In the products' convention the uncertainty is
    // specified * exp(index / scaling) percent, so 1.5 and 5.0 with index 5 give about 4.1
    // percent.
    const auto ui_attrs = [&](int32 sds, const std::vector<float>& specified,
                              const std::vector<float>& scaling) {
      f.text(sds, "long_name", "Uncertainty index for reflective solar bands");
      f.numbers(sds, "valid_range", DFNT_UINT8, std::vector<std::uint8_t>{0, 15});
      f.numbers(sds, "_FillValue", DFNT_UINT8, std::vector<std::uint8_t>{255});
      f.numbers(sds, "specified_uncertainty", DFNT_FLOAT32, specified);
      f.numbers(sds, "scaling_factor", DFNT_FLOAT32, scaling);
      f.text(sds, "uncertainty_units", "percent");
    };
    const std::vector<std::uint8_t> ui250 = indexes(ev250, 2);
    // kModisUncertainty is indexed like the demo's bands, so entry 1 goes with band 1; band 2,
    // which the demo does not have, gets plain constants.
    f.data_set("EV_250_Aggr1km_RefSB_Uncert_Indexes", DFNT_UINT8, {2, lines, pixels},
               {"Band_250M:MODIS_SWATH_Type_L1B", along, across}, ui250.data(), [&](int32 sds) {
                 ui_attrs(sds, {kModisUncertainty[1].specified_percent, 1.5f},
                          {kModisUncertainty[1].scaling_factor, 5.0f});
               });
    // The constants remain for bands 4 to 6, slots 1 to 3; the ends are replaced by the entries of
    // the two demo bands.
    std::vector<float> u500(5, 1.5f);
    std::vector<float> f500(5, 5.0f);
    u500[0] = kModisUncertainty[0].specified_percent;
    f500[0] = kModisUncertainty[0].scaling_factor;
    u500[4] = kModisUncertainty[2].specified_percent;
    f500[4] = kModisUncertainty[2].scaling_factor;
    const std::vector<std::uint8_t> ui500 = indexes(ev500, 5);
    f.data_set("EV_500_Aggr1km_RefSB_Uncert_Indexes", DFNT_UINT8, {5, lines, pixels},
               {"Band_500M:MODIS_SWATH_Type_L1B", along, across}, ui500.data(),
               [&](int32 sds) { ui_attrs(sds, u500, f500); });
    if (eos) {
      // The 5 km tie-point geolocation of the 1 km file.
      const std::vector<std::string> tie_dims = {"2*nscans:MODIS_SWATH_Type_L1B",
                                                 "1KM_geo_dim:MODIS_SWATH_Type_L1B"};
      const auto position = [&](const char* name, const std::vector<float>& v, float limit) {
        // Has to outlive the data_set call below, which writes from it before returning.
        const std::vector<float> t = tie_points(v, d.lines, d.pixels);
        f.data_set(name, DFNT_FLOAT32, {tie_count(d.lines), tie_count(d.pixels)}, tie_dims,
                   t.data(), [&](int32 sds) {
                     f.text(sds, "units", "degrees");
                     f.numbers(sds, "valid_range", DFNT_FLOAT32, std::vector<float>{-limit, limit});
                     f.numbers(sds, "_FillValue", DFNT_FLOAT32, std::vector<float>{-999.0f});
                   });
      };
      position("Latitude", d.latitude, 90.0f);
      position("Longitude", d.longitude, 180.0f);
    }
    // Tie point k lies at 1 km index 2 + 5k in both directions, the rule of tie_points. finish
    // uses the maps for the HDF-EOS layout and otherwise ignores them.
    finish(f, layout, "MODIS_SWATH_Type_L1B",
           {{"2*nscans", "10*nscans", 2, 5}, {"1KM_geo_dim", "Max_EV_frames", 2, 5}});
  }
  {
    Hdf4File f((dir / geo_name).string(), lines, chunk);
    globals(f, "MOD03", geo_name);
    // This swath's name is spelled with different capitals from the observation file's; finish
    // below must use the same spelling.
    const std::vector<std::string> dims = {"nscans*10:MODIS_Swath_Type_GEO",
                                           "mframes:MODIS_Swath_Type_GEO"};
    const auto position = [&](const char* name, const std::vector<float>& v, float limit,
                              const char* units) {
      f.data_set(name, DFNT_FLOAT32, {lines, pixels}, dims, v.data(), [&](int32 sds) {
        f.text(sds, "units", units);
        f.numbers(sds, "valid_range", DFNT_FLOAT32, std::vector<float>{-limit, limit});
        f.numbers(sds, "_FillValue", DFNT_FLOAT32, std::vector<float>{-999.0f});
      });
    };
    position("Latitude", d.latitude, 90.0f, "degrees");
    position("Longitude", d.longitude, 180.0f, "degrees");
    f.data_set("Height", DFNT_INT16, {lines, pixels}, dims, d.height_m.data(), [&](int32 sds) {
      f.text(sds, "units", "m");
      f.numbers(sds, "valid_range", DFNT_INT16, std::vector<std::int16_t>{-400, 10000});
      f.numbers(sds, "_FillValue", DFNT_INT16, std::vector<std::int16_t>{-32767});
    });
    // The angles go out as stored, in hundredths of a degree; scale_factor brings 4523 back to
    // 45.23 degrees. Zeniths start at 0, azimuths at -180 degrees.
    const auto angle = [&](const char* name, const std::vector<std::int16_t>& v, bool zenith) {
      f.data_set(name, DFNT_INT16, {lines, pixels}, dims, v.data(), [&](int32 sds) {
        f.text(sds, "units", "degrees");
        f.numbers(sds, "valid_range", DFNT_INT16,
                  std::vector<std::int16_t>{static_cast<std::int16_t>(zenith ? 0 : -18000), 18000});
        f.numbers(sds, "_FillValue", DFNT_INT16, std::vector<std::int16_t>{-32767});
        f.numbers(sds, "scale_factor", DFNT_FLOAT64, std::vector<double>{0.01});
      });
    };
    angle("SensorZenith", d.view_zenith, true);
    angle("SensorAzimuth", d.view_azimuth, false);
    angle("SolarZenith", d.solar_zenith, true);
    angle("SolarAzimuth", d.solar_azimuth, false);
    f.data_set("Land/SeaMask", DFNT_UINT8, {lines, pixels}, dims, d.land_water.data(),
               [&](int32 sds) {
                 f.text(sds, "units", "none");
                 f.numbers(sds, "valid_range", DFNT_UINT8, std::vector<std::uint8_t>{0, 7});
                 f.numbers(sds, "_FillValue", DFNT_UINT8, std::vector<std::uint8_t>{221});
                 f.text(sds, "Description",
                        "0: Shallow Ocean, 1: Land, 2: Ocean Coastlines and Lake Shorelines, 3: "
                        "Shallow Inland Water, 4: Ephemeral Water, 5: Deep Inland Water, 6: "
                        "Moderate or Continental Ocean, 7: Deep Ocean");
               });
    // No dimension maps: the positions here are at full 1 km resolution and share their dimensions
    // with the data fields.
    finish(f, layout, "MODIS_Swath_Type_GEO", {});
  }
  {
    Hdf4File f((dir / cm_name).string(), lines, chunk);
    globals(f, "MOD35_L2", cm_name);
    // Six bytes per pixel; byte 0: bit 0 determined, bits 1-2 the
    // confidence (0 cloudy .. 3 confident clear), bit 3 day.
    std::vector<std::int8_t> mask(6 * n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      // Confidence 3 gives 1 | 6 | 8 = 15 and confidence 0 gives 1 | 0 | 8 = 9. d.cloud must be
      // within 0 to 3, as a larger value would spill into bit 3 and beyond.
      const int b = 1 | (d.cloud[i] << 1) | (1 << 3);
      mask[i] = static_cast<std::int8_t>(b);
    }
    f.data_set("Cloud_Mask", DFNT_INT8, {6, lines, pixels},
               {"Byte_Segment:mod35", "Cell_Along_Swath_1km:mod35", "Cell_Across_Swath_1km:mod35"},
               mask.data(), [&](int32 sds) {
                 f.text(sds, "long_name", "MODIS Cloud Mask and Spectral Test Results");
                 f.text(sds, "units", "none");
                 // The type is signed, so -1 is the byte with its eight bits set, and the pair 0,
                 // -1 spans every bit pattern. The fill value 0 cannot occur in byte 0, where bit
                 // 0 is set for each pixel.
                 f.numbers(sds, "valid_range", DFNT_INT8, std::vector<std::int8_t>{0, -1});
                 f.numbers(sds, "_FillValue", DFNT_INT8, std::vector<std::int8_t>{0});
               });
    if (eos) {
      const std::vector<std::string> tie_dims = {"Cell_Along_Swath_5km:mod35",
                                                 "Cell_Across_Swath_5km:mod35"};
      // Latitude and longitude differ in name, source and limit, so one loop writes both, on the
      // same tie points as the observation file.
      for (const bool lat : {true, false}) {
        const std::vector<float> t = tie_points(lat ? d.latitude : d.longitude, d.lines, d.pixels);
        f.data_set(lat ? "Latitude" : "Longitude", DFNT_FLOAT32,
                   {tie_count(d.lines), tie_count(d.pixels)}, tie_dims, t.data(), [&](int32 sds) {
                     f.text(sds, "units", "degrees");
                     const float limit = lat ? 90.0f : 180.0f;
                     f.numbers(sds, "valid_range", DFNT_FLOAT32, std::vector<float>{-limit, limit});
                     f.numbers(sds, "_FillValue", DFNT_FLOAT32, std::vector<float>{-999.0f});
                   });
      }
    }
    // The same offset and increment as in the observation file, under this product's own dimension
    // names.
    finish(f, layout, "mod35",
           {{"Cell_Along_Swath_5km", "Cell_Along_Swath_1km", 2, 5},
            {"Cell_Across_Swath_5km", "Cell_Across_Swath_1km", 2, 5}});
  }
  // File names without the directory, in the order written.
  return {obs_name, geo_name, cm_name};
}

}  // namespace aod::demo
