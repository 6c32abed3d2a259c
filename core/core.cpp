#include "core/core.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/data_set_impl.h"
#include "core/qa_flags.h"
#include "driver/text/text_records.h"
#include "core/trace.h"
#include "interp/interp_primitives.h"
#include "tables/lut_reader.h"

namespace aod {

// ------------------------------------------------------------- data set

std::string data_file_path(const std::filesystem::path& dir, const char* name) {
  if (dir.empty()) return name;
  return (dir / name).lexically_normal().string();
}

DataSet::DataSet() : impl_(std::make_unique<Impl>()) {}
DataSet::~DataSet() = default;
DataSet::DataSet(DataSet&&) noexcept = default;
DataSet& DataSet::operator=(DataSet&&) noexcept = default;

Instrument DataSet::instrument() const { return impl_->instrument; }
const std::vector<std::string>& DataSet::files() const { return impl_->files; }
const std::vector<std::string>& DataSet::warnings() const { return impl_->warnings; }
bool DataSet::urban_missing() const { return impl_->urban_missing; }
std::array<float, 4> DataSet::band_centres_um() const {
  std::array<float, 4> c{};
  for (int b = 1; b <= NLWAV; ++b) c[static_cast<std::size_t>(b - 1)] = impl_->tables->axes.wav_nl(b);
  return c;
}

namespace {

// A band table's name without the "./" it is opened under in the working
// directory.
std::string_view table_name(const char* name) {
  std::string_view n(name);
  return n.starts_with("./") ? n.substr(2) : n;
}

// When `dir` lacks a band table of `instrument` but holds every table of
// the other instrument, names them, so that the user is told of a data
// directory of the other instrument rather than of one missing file.
void refuse_other_instruments_tables(const std::filesystem::path& dir, Instrument instrument) {
  std::error_code ec;
  const auto present = [&](const char* name) {
    return std::filesystem::exists(data_file_path(dir, name), ec);
  };
  const BandFiles own = band_files(instrument);
  if (std::all_of(own.names.begin(), own.names.end(), present)) return;
  const Instrument other = instrument == Instrument::modis ? Instrument::viirs : Instrument::modis;
  const BandFiles theirs = band_files(other);
  if (!std::all_of(theirs.names.begin(), theirs.names.end(), present)) return;
  std::string names;
  for (const char* name : theirs.names) {
    // The table both instruments share says nothing of which one it is.
    if (std::find(own.names.begin(), own.names.end(), std::string_view(name)) != own.names.end()) {
      continue;
    }
    names += (names.empty() ? "" : ", ") + std::string(table_name(name));
  }
  throw Error(dir.string() + " holds the " + std::string(instrument_name(other)) + " tables (" +
              names + "), not " + std::string(instrument_name(instrument)) + "'s");
}

}  // namespace

std::vector<std::string> data_set_files(const std::filesystem::path& dir, Instrument instrument) {
  std::vector<std::string> files;
  const BandFiles names = band_files(instrument);
  for (const char* name : names.names) files.push_back(data_file_path(dir, name));
  files.push_back(data_file_path(dir, kMapFile));
  if (instrument == Instrument::modis) {
    const std::string urban = data_file_path(dir, kUrbanFile);
    std::error_code ec;
    if (std::filesystem::exists(urban, ec)) files.push_back(urban);
  }
  return files;
}

DataSet load_data_set(const std::filesystem::path& dir, Instrument instrument,
                      Preparation preparation, std::uint64_t threads) {
  const bool many_pixels = preparation == Preparation::many_pixels;
  // The single-pixel program's working directory (an empty `dir`) keeps
  // its own message of the first file it cannot open.
  if (!dir.empty()) refuse_other_instruments_tables(dir, instrument);
  DataSet set;
  DataSet::Impl& data = *set.impl_;
  data.instrument = instrument;

  data.files = data_set_files(dir, instrument);
  data.urban_missing =
      instrument == Instrument::modis && data.files.size() == std::size_t{NLWAV} + 1;
  const std::string urban = data_file_path(dir, kUrbanFile);

  data.tables = std::make_unique<TableSet>(uninitialized);         // every value is read
  data.map = std::make_unique<SeasonalAerosolMap>(uninitialized);  // every digit is read

  // Each band file is opened, read and parsed on a thread of its own (the
  // bands share no value; each keeps the axes it read), the map and then
  // the urban grid on one more; a run of one thread does the same jobs in
  // turn.  The failures of each step are kept
  // apart, so that the one reported is the one a sequential pass would
  // meet first: opening and reading the bands in order, then the map, the
  // urban grid, parsing the bands in order, then the map.
  constexpr std::size_t kMapJob = NLWAV;
  struct Job {
    std::exception_ptr read_error;
    std::exception_ptr parse_error;
    std::vector<std::string> warnings;
  };
  std::array<Job, NLWAV + 1> jobs{};
  std::array<Three, NLWAV> axes{};
  // The readers are freed once every job is done: unmapping the room of a
  // very large file while other threads still fault in their pages would
  // make them wait.
  std::array<std::optional<text::LineReader>, NLWAV + 1> readers;
  const auto run_job = [&](std::size_t k) {
    std::optional<text::LineReader>& in = readers[k];
    try {
      in.emplace(text::LineReader::stream(data.files[k]));
    } catch (...) {
      jobs[k].read_error = std::current_exception();
      return;
    }
    try {
      if (k == kMapJob) {
        aerosol_map(*in, *data.map, &jobs[k].warnings);
      } else {
        read_band_table(*in, static_cast<int>(k) + 1, data.tables->tables, axes[k],
                        &jobs[k].warnings);
        if (many_pixels) {
          make_node_major_tables(data.tables->tables, static_cast<int>(k) + 1, data.tables->nodes);
        }
      }
    } catch (...) {
      jobs[k].parse_error = std::current_exception();
    }
    // The file is read to its end whether or not its parse succeeded: a
    // read error is reported before any parse error, as when every file
    // was read whole before its parse.
    try {
      in->read_to_end();
    } catch (...) {
      jobs[k].read_error = std::current_exception();
    }
  };
  std::exception_ptr urban_error;
  const auto load_urban = [&] {
    if (instrument != Instrument::modis) return;
    try {
      data.urban = load_urban_grid(urban);
    } catch (...) {
      urban_error = std::current_exception();
    }
  };
  // Bands 1 to 4, and the map then the urban grid, which together take
  // less than a band.  The threads start in a tree, each starting one more
  // before its own job, so that no job waits for more than two thread
  // starts; and their ends are waited for only after what is derived from
  // the tables, since a thread takes a while to end after its job.
  std::latch jobs_done(NLWAV + 1);
  const auto band_job = [&](std::size_t k) {
    run_job(k);
    jobs_done.count_down();
  };
  const auto map_job = [&] {
    run_job(kMapJob);
    load_urban();
    jobs_done.count_down();
  };
  SearchTree tree;
  std::exception_ptr tree_error;
  const auto build_tree = [&tree, &tree_error] {
    try {
      tree = make_search_tree(ElevationTable::kManyPixelLevels);
    } catch (...) {
      tree_error = std::current_exception();
    }
  };
  // A thread that cannot be started fails the load as one started here
  // would; its job counts as done, so that nothing waits for it.
  std::array<std::exception_ptr, 2> start_errors;
  const auto start = [&](std::exception_ptr& error, const auto& job) {
    try {
      return std::jthread(job);
    } catch (...) {
      error = std::current_exception();
      jobs_done.count_down();
      return std::jthread();
    }
  };
  // The search tree of the height correction depends on no file: it is
  // built meanwhile, on a thread of its own, started first (so that if it
  // cannot be started, nothing else has been).
  std::jthread tree_job;
  std::jthread first;
  std::jthread second;
  if (threads == 1) {
    // One thread for the whole run: the jobs one after the other, here.
    if (many_pixels) build_tree();
    for (std::size_t k = 0; k < NLWAV; ++k) band_job(k);
    map_job();
  } else {
    if (many_pixels) tree_job = std::jthread(build_tree);
    first = std::jthread([&] {
      const std::jthread third = start(start_errors[0], [&] { band_job(2); });
      band_job(1);
    });
    second = std::jthread([&] {
      const std::jthread fourth = start(start_errors[1], map_job);
      band_job(3);
    });
    band_job(0);
  }
  jobs_done.wait();

  for (const std::exception_ptr& e : start_errors) {
    if (e) std::rethrow_exception(e);
  }
  for (const Job& job : jobs) {
    if (job.read_error) std::rethrow_exception(job.read_error);
  }
  if (urban_error) std::rethrow_exception(urban_error);
  for (const Job& job : jobs) {
    if (job.parse_error) std::rethrow_exception(job.parse_error);
  }
  for (Job& job : jobs) {
    for (std::string& w : job.warnings) data.warnings.push_back(std::move(w));
  }
  if (tree_job.joinable()) tree_job.join();
  if (tree_error) std::rethrow_exception(tree_error);
  finish_band_tables(axes, data.tables->tables, data.tables->axes);
  data.tables->elevation = make_elevation_table(data.tables->axes, std::move(tree));
  data.tables->has_nodes = many_pixels;
  return set;
}

float urban_percent(const DataSet& set, float lat, float lon) {
  const DataSet::Impl& data = set.impl();
  return data.urban ? compute_urban_percent(lat, lon, *data.urban) : 0.0f;
}

// ------------------------------------------------------------- geometry and gate

float relative_azimuth(float mphi0, float mphi) {
  float mdphi = std::fabs((mphi0 - mphi) - 180.0f);
  if (mdphi > 360.0f) mdphi = fmodf(mdphi, 360.0f);
  if (mdphi > 180.0f) mdphi = 360.0f - mdphi;
  return mdphi;
}

// The geometry the tables cover, degrees.
constexpr float kMaxSolarZenithDeg = 84.0f;
constexpr float kMaxViewZenithDeg = 72.0f;
constexpr float kMaxRelativeAzimuthDeg = 180.0f;

bool inside_window(float mthet0, float mthet, float mdphi) {
  return mthet0 >= 0.0f && mthet0 <= kMaxSolarZenithDeg && mthet >= 0.0f &&
         mthet <= kMaxViewZenithDeg && mdphi >= 0.0f && mdphi <= kMaxRelativeAzimuthDeg;
}

float air_mass_factor(float mthet0, float mthet) {
  // The solar term is the inverse square root of the cosine, the view term
  // the plain secant.
  return 0.5f * (1.0f / sqrtf(cosf(kDegToRad * mthet0)) + 1.0f / cosf(kDegToRad * mthet));
}

int processing_path(float refw212, float mthet0, float mthet) {
  const float g_factor = air_mass_factor(mthet0, mthet);
  if (kGate212Min <= refw212 && refw212 <= kGate212Max) return 1;
  if (refw212 < kGate212Max || std::isnan(refw212)) return 0;
  if (refw212 > kGate212Max * g_factor) return 0;
  return 2;
}

// ------------------------------------------------------------- why not

namespace {

// A value as the user would write it: the shortest text that reads back to
// the same float, and NaN, Inf or -Inf.
std::string shown(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0.0f ? "-Inf" : "Inf";
  std::array<char, 32> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), res.ptr);
}

// "the NAME V is outside LO to HI degrees", or empty when V lies inside.
std::string zenith_outside(const char* name, float v, float hi) {
  if (v >= 0.0f && v <= hi) return {};
  return std::string("the ") + name + " " + shown(v) + " is outside 0 to " + shown(hi) + " degrees";
}

}  // namespace

std::string window_explanation(const PixelInput& p) {
  std::string why = zenith_outside("solar zenith", p.solar_zenith, kMaxSolarZenithDeg);
  const auto add = [&why](const std::string& part) {
    if (!part.empty()) why += (why.empty() ? "" : "; ") + part;
  };
  add(zenith_outside("view zenith", p.view_zenith, kMaxViewZenithDeg));
  const float mdphi = relative_azimuth(p.solar_azimuth, p.view_azimuth);
  if (!(mdphi >= 0.0f && mdphi <= kMaxRelativeAzimuthDeg)) {
    add("the relative azimuth is " + shown(mdphi) + " (solar azimuth " + shown(p.solar_azimuth) +
        ", view azimuth " + shown(p.view_azimuth) + "), not within 0 to 180 degrees");
  }
  return "geometry outside the window: " + why;
}

std::string gate_explanation(const PixelInput& p) {
  const float r = p.refw212;
  const std::string value = "the 2.1 um reflectance " + shown(r);
  if (std::isnan(r)) return value + " is not a number: outside the gate of both procedures";
  if (r < kGate212Min) {
    return value + " is below " + shown(kGate212Min) + ", the lower limit of procedure 1";
  }
  const float g = air_mass_factor(p.solar_zenith, p.view_zenith);
  return value + " is above " + shown(kGate212Max * g) + ", the limit of procedure 2 (" +
         shown(kGate212Max) + " times the air-mass factor " + shown(g) + " of this geometry)";
}

// ------------------------------------------------------------- retrieval

namespace {

PixelRetrieval retrieve(const DataSet& set, const PixelInput& in, PixelTrace* trace) {
  const DataSet::Impl& data = set.impl();
  PixelRetrieval out;
  if (trace) {
    trace->input = in;
    trace->instrument = data.instrument;
    trace->wav_nl = data.tables->axes.wav_nl;
  }
  const int season = season_of_month(in.month);
  if (season == 0) {
    out.reason = kMonthReason;
    return out;  // bad_row
  }

  Pixel px = pixel_of(in);

  px.mdphi = relative_azimuth(px.mphi0, px.mphi);
  if (trace) {
    trace->reached = TraceStage::geometry;
    trace->mdphi = px.mdphi;
  }
  if (!inside_window(px.mthet0, px.mthet, px.mdphi)) {
    out.outcome = Outcome::outside_window;
    return out;
  }
  px.scat_angle_land = compute_scattangle_land(px.mthet0, px.mthet, px.mdphi);
  out.urban_per = urban_percent(set, px.lat_center, px.lon_center);
  out.iproce = processing_path(px.refw212_l, px.mthet0, px.mthet);
  if (trace) {
    trace->reached = TraceStage::gate;
    trace->scat_angle_land = px.scat_angle_land;
    trace->urban_per = out.urban_per;
    trace->iproce = out.iproce;
  }
  if (out.iproce == 0) {
    out.outcome = Outcome::outside_gate;
    return out;
  }
  const AerosolMap& aerosol = data.map->seasons[static_cast<std::size_t>(season - 1)];
  out.outcome = process_land_inver(out.iproce, px, *data.tables, aerosol, out.urban_per,
                                   data.instrument, out.results, trace);
  return out;
}

}  // namespace

Pixel pixel_of(const PixelInput& in) {
  Pixel px;
  px.refw466_l = in.refw466;
  px.refw644_l = in.refw644;
  px.refw212_l = in.refw212;
  px.mthet0 = in.solar_zenith;
  px.mphi0 = in.solar_azimuth;
  px.mthet = in.view_zenith;
  px.mphi = in.view_azimuth;
  px.lon_center = in.longitude;
  px.lat_center = in.latitude;
  px.mhght = in.height_km;
  px.imonth = in.month;
  return px;
}

PixelRetrieval missing_input_retrieval() {
  PixelRetrieval r;
  r.outcome = Outcome::missing_input;
  r.reason = describe(Outcome::missing_input);
  return r;
}

PixelRetrieval retrieve_pixel(const DataSet& data, const PixelInput& in) {
  PixelRetrieval out = retrieve(data, in, nullptr);
  out.qa_flags = qa_flags(data, in, out);
  return out;
}

PixelRetrieval retrieve_pixel(const DataSet& data, const PixelInput& in, PixelTrace* trace) {
  PixelRetrieval out = retrieve(data, in, trace);
  out.qa_flags = qa_flags(data, in, out);
  if (trace) {
    trace->retrieval = out;
    trace->qa_flags = out.qa_flags;
  }
  return out;
}

PixelTrace explain_pixel(const DataSet& data, const PixelInput& pixel) {
  PixelTrace trace;
  retrieve_pixel(data, pixel, &trace);
  return trace;
}

}  // namespace aod
