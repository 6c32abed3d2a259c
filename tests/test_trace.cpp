// The pixel trace and its JSON: the trace's results are retrieve_pixel's
// to the bit for random pixels of both procedures and both instruments,
// what it holds is what the stages used (the ranking, the chosen trial's
// mixture, the solution the error was computed from), the sections follow
// how far a pixel got, and the JSON reads back as the same floats.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "batch/explain.h"
#include "core/core.h"
#include "core/data_set_impl.h"
#include "core/qa_flags.h"
#include "core/trace.h"
#include "driver/text/text_records.h"
#include "e2e_harness.h"
#include "interp/interp_primitives.h"
#include "pipeline/input.h"
#include "pipeline/rows.h"
#include "schema/output_variables.h"
#include "schema/trace_json.h"

namespace {

using aod::NLETA;
using aod::NLTAU;
using aod::NLWAV;

// Comparing bit patterns is stricter than ==. It tells 0.0 from -0.0, which == holds equal, and it
// accepts two NaNs with the same bits, which == never does.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// A macro rather than a function, so that a failure is reported at the line of the caller. The
// message prints the arguments as floats, since the bit patterns alone would be hard to read. A
// failing check evaluates each argument again for that message, so the arguments must have no side
// effects.
#define EXPECT_SAME_FLOAT(a, b) \
  EXPECT_EQ(bits(a), bits(b)) << #a " = " << (a) << ", " #b " = " << (b)

// Loads each instrument's data set on first use and keeps it until the program ends, so the tests
// share one costly load. The returned reference stays valid when the other instrument is loaded
// later, because inserting into a std::map does not move the elements already there.
const aod::DataSet& demo(aod::Instrument instrument) {
  static std::map<aod::Instrument, aod::DataSet> loaded;
  auto it = loaded.find(instrument);
  if (it == loaded.end()) {
    const std::string flag(aod::instrument_name(instrument));
    it = loaded.emplace(instrument, aod::load_data_set(e2e::shared_demo_data(flag), instrument))
             .first;
  }
  return it->second;
}

// A pixel meant for procedure 1 or, when `bright`, procedure 2 (oblique
// geometry with a 2.1 um reflectance between 0.25 and the gate's top).
aod::PixelInput random_pixel(std::mt19937& rng, bool bright) {
  // Each call to u takes the next numbers from the shared generator. Adding, removing or
  // reordering a draw therefore changes every later pixel of a seeded test, and with them how many
  // pixels are inverted.
  auto u = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
  aod::PixelInput p;
  p.solar_zenith = bright ? u(30.0f, 80.0f) : u(0.0f, 80.0f);
  p.view_zenith = bright ? u(20.0f, 66.0f) : u(0.0f, 66.0f);
  float r212 = u(0.01f, 0.25f);
  if (bright) {
    // The gate's top is 0.25 * g. Both terms in g are above 1 for the angles drawn here, so the
    // top stays above 0.25 and the range is never empty. At the smallest bright angles, 30 and 20
    // degrees, g is about 1.069 and the top about 0.267.
    const float g = 0.5f * (1.0f / sqrtf(cosf(aod::kDegToRad * p.solar_zenith)) +
                            1.0f / cosf(aod::kDegToRad * p.view_zenith));
    // The fraction stops short of 0 and 1, which keeps the reflectance off both limits, where
    // rounding could decide which side of the gate it falls on.
    r212 = 0.25f + u(0.001f, 0.999f) * (0.25f * g - 0.25f);
  }
  p.refw212 = r212;
  // The two visible reflectances follow the 2.1 um one, so that the pixels look like plausible
  // surfaces under aerosol. With r212 = 0.12, refw644 falls between 0.036 and 0.176.
  p.refw644 = r212 * u(0.3f, 0.8f) + u(0.0f, 0.08f);
  p.refw466 = r212 * u(0.2f, 0.6f) + u(0.02f, 0.15f);
  p.solar_azimuth = u(-180.0f, 360.0f);
  p.view_azimuth = u(-180.0f, 360.0f);
  p.longitude = u(-179.0f, 178.0f);
  p.latitude = u(-60.0f, 70.0f);
  p.height_km = u(-0.1f, 3.0f);
  p.month = std::uniform_int_distribution<int>(1, 12)(rng);
  return p;
}

// Compares two results field by field with no tolerance. Band indices run from 1 to NLWAV, as
// FArray's call operator counts them. The checks are non-fatal, so one run lists every field that
// differs, and the caller decides whether to go on.
void expect_same_results(const aod::Results& a, const aod::Results& b) {
  EXPECT_SAME_FLOAT(a.eta, b.eta);
  EXPECT_SAME_FLOAT(a.err644, b.err644);
  EXPECT_SAME_FLOAT(a.masscon, b.masscon);
  EXPECT_SAME_FLOAT(a.angstrom, b.angstrom);
  EXPECT_SAME_FLOAT(a.rhosfc212, b.rhosfc212);
  for (int k = 1; k <= NLWAV; ++k) {
    EXPECT_SAME_FLOAT(a.aod(k), b.aod(k));
    EXPECT_SAME_FLOAT(a.aodf(k), b.aodf(k));
    EXPECT_SAME_FLOAT(a.aodc(k), b.aodc(k));
    EXPECT_SAME_FLOAT(a.rhosfc(k), b.rhosfc(k));
  }
  EXPECT_EQ(a.ave_count, b.ave_count);
  EXPECT_EQ(a.ftable_nl, b.ftable_nl);
  EXPECT_EQ(a.eta_flag, b.eta_flag);
}

// What a trace of an inverted pixel must say about its own results.
void expect_consistent(const aod::PixelTrace& t) {
  // Expects a trace whose outcome is ok. A fatal check leaves only this function, not the test
  // that called it, so callers have to look at HasFailure afterwards.
  const aod::Results& res = t.retrieval.results;
  const aod::InversionTrace& v = t.inversion;
  ASSERT_EQ(t.reached, aod::TraceStage::inversion);
  EXPECT_EQ(res.ftable_nl, t.mtable_nl[0]);
  // The error of the result is the one of the solution the trace holds.
  EXPECT_SAME_FLOAT(std::fabs(t.input.refw644 - v.rho644) / t.input.refw644, res.err644);
  // Procedure 2 works with one continental model and ranks no trials. Its mixture is simply the
  // simulation of slot 1, and the function returns before the checks on ranking and weights, which
  // hold for procedure 1 alone. In rhostar the second index is the wavelength: 1 for 0.466 um and
  // 3 for 0.644 um.
  if (t.iproce == 2) {
    EXPECT_EQ(t.mtable_nl, (std::array<int, 2>{aod::kModelContinental, aod::kModelContinental}));
    EXPECT_SAME_FLOAT(v.aod553, res.aod(2));
    for (int itau = 1; itau <= NLTAU; ++itau) {
      EXPECT_SAME_FLOAT(v.rhostar_466(itau), t.sim.rhostar(itau, 1, 1));
      EXPECT_SAME_FLOAT(v.rhostar_644(itau), t.sim.rhostar(itau, 3, 1));
    }
    return;
  }
  EXPECT_EQ(t.mtable_nl, (std::array<int, 2>{t.ftable, aod::kModelDust}));
  // The ranking is a permutation of the trials, sorted, with the chosen
  // trial first.
  std::array<bool, NLETA + 1> seen{};
  for (int k = 1; k <= NLETA; ++k) {
    // The range is asserted before the number is used as an index into seen, so a bad one cannot
    // reach outside the array. NLETA numbers, all from 1 to NLETA and none repeated, make a
    // permutation.
    const int trial = static_cast<int>(v.nleta_sort(k));
    ASSERT_GE(trial, 1);
    ASSERT_LE(trial, NLETA);
    EXPECT_FALSE(seen[static_cast<std::size_t>(trial)]);
    seen[static_cast<std::size_t>(trial)] = true;
    EXPECT_SAME_FLOAT(v.err644_sort(k), v.err644_temp(trial));
    if (k > 1) {
      // Written as "not greater" instead of "less or equal" so that a NaN error does not fail the
      // order check: every comparison with NaN is false. Equal errors, infinite ones included,
      // pass as well.
      EXPECT_FALSE(v.err644_sort(k - 1) > v.err644_sort(k));
    }
  }
  EXPECT_EQ(v.jeta, static_cast<int>(v.nleta_sort(1)));
  EXPECT_SAME_FLOAT(v.err644_temp(v.jeta), res.err644);
  EXPECT_SAME_FLOAT(v.eta_temp(v.jeta), v.eta_chosen);
  // The trace keeps the weight as it was chosen, and only the result is clamped. A chosen weight
  // of -0.1 gives res.eta = 0 with eta_flag = -1, while a weight of exactly 1 stays 1 with flag 0.
  EXPECT_SAME_FLOAT(std::clamp(v.eta_chosen, 0.0f, 1.0f), res.eta);
  EXPECT_EQ(res.eta_flag, (v.eta_chosen < 0.0f || v.eta_chosen > 1.0f) ? -1 : 0);
  EXPECT_SAME_FLOAT(v.rhosfc212_temp(v.jeta), res.rhosfc212);
  EXPECT_SAME_FLOAT(v.aod553_temp(v.jeta), v.aod553);
  // The mixture shown is the chosen trial's, and that trial's weight mixes
  // the two slots' simulations.
  const float eta = v.eta_chosen;
  // The weight used here is the unclamped one: 1.1 would mix slot 1 with 1.1 and slot 2 with about
  // -0.1. Because the comparison is to the bit, the form of the expression matters too.
  // Rearranging it into an algebraically equal one could round differently and fail.
  for (int itau = 1; itau <= NLTAU; ++itau) {
    EXPECT_SAME_FLOAT(v.rhostar_466(itau), v.mix_rhostar_466(itau, v.jeta));
    EXPECT_SAME_FLOAT(v.rhostar_466(itau),
                      eta * t.sim.rhostar(itau, 1, 1) + t.sim.rhostar(itau, 1, 2) * (1.0f - eta));
    EXPECT_SAME_FLOAT(v.rhostar_644(itau),
                      eta * t.sim.rhostar(itau, 3, 1) + t.sim.rhostar(itau, 3, 2) * (1.0f - eta));
    EXPECT_SAME_FLOAT(v.rho_s212(itau),
                      eta * t.sim.rho_s212(itau, 1) + t.sim.rho_s212(itau, 2) * (1.0f - eta));
  }
}

TEST(PixelTrace, ResultsAreRetrievePixelsForRandomPixelsOfBothProcedures) {
  std::mt19937 rng(20261220);
  for (aod::Instrument instrument : {aod::Instrument::modis, aod::Instrument::viirs}) {
    const aod::DataSet& data = demo(instrument);
    std::array<int, 3> inverted{};  // by procedure
    int drawn = 0;
    // Draws alternate between dark and bright pixels until both procedures have 150 inverted ones.
    // The limit of 5000 ends the loop if one procedure stops inverting, and the checks after the
    // loop then fail instead of the test running forever.
    while ((inverted[1] < 150 || inverted[2] < 150) && drawn < 5000) {
      const aod::PixelInput px = random_pixel(rng, (drawn++ % 2) == 1);
      const aod::PixelRetrieval r = aod::retrieve_pixel(data, px);
      const aod::PixelTrace t = aod::explain_pixel(data, px);
      SCOPED_TRACE("pixel " + std::to_string(drawn) + " of " +
                   std::string(aod::instrument_name(instrument)));
      EXPECT_EQ(t.retrieval.outcome, r.outcome);
      EXPECT_EQ(t.retrieval.iproce, r.iproce);
      EXPECT_EQ(t.iproce, r.iproce);
      EXPECT_SAME_FLOAT(t.retrieval.urban_per, r.urban_per);
      expect_same_results(t.retrieval.results, r.results);
      // The flags are computed anew from the separate retrieval, so this also checks that the
      // trace's flags do not depend on anything only the trace knows.
      EXPECT_EQ(t.qa_flags, aod::qa_flags(data, px, r));
      if (r.outcome == aod::Outcome::ok) {
        expect_consistent(t);
        // Counted by the procedure the retrieval reports, not by the kind of pixel drawn, since a
        // draw meant for one procedure is not proof that it was used. Element 0 stays unused.
        ++inverted[static_cast<std::size_t>(r.iproce)];
      }
      // Stops at the first bad pixel, whose number and instrument SCOPED_TRACE has put into the
      // messages. Without this, one fault could repeat its failures for thousands of pixels.
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GE(inverted[1], 150);
    EXPECT_GE(inverted[2], 150);
  }
}

// A data set loaded for one pixel skips the tables that speed up many
// (the node-major angular tables and the height correction's search tree):
// every result keeps its bits.
TEST(PixelTrace, ResultsDoNotDependOnWhatTheDataSetWasPreparedFor) {
  std::mt19937 rng(1220);
  for (aod::Instrument instrument : {aod::Instrument::modis, aod::Instrument::viirs}) {
    const char* flag = instrument == aod::Instrument::modis ? "MODIS" : "VIIRS";
    // Loaded here directly, because demo() holds a single data set per instrument and has no way
    // to ask for a preparation.
    const aod::DataSet one =
        aod::load_data_set(e2e::shared_demo_data(flag), instrument, aod::Preparation::few_pixels);
    const aod::DataSet& many = demo(instrument);
    int inverted = 0;
    for (int n = 0; n < 600; ++n) {
      const aod::PixelInput px = random_pixel(rng, n % 2 == 1);
      const aod::PixelRetrieval a = aod::retrieve_pixel(one, px);
      const aod::PixelRetrieval b = aod::retrieve_pixel(many, px);
      SCOPED_TRACE("pixel " + std::to_string(n) + " of " + flag);
      EXPECT_EQ(a.outcome, b.outcome);
      EXPECT_EQ(a.qa_flags, b.qa_flags);
      expect_same_results(a.results, b.results);
      inverted += b.outcome == aod::Outcome::ok;
      if (::testing::Test::HasFailure()) return;
    }
    // At least half of the 600 pixels must be inverted. Two data sets that rejected every pixel
    // would agree as well, and the comparison would show nothing about the tables.
    EXPECT_GE(inverted, 300);
  }
}

// A run of one thread loads its data set on that thread alone, the files
// one after the other; any other count reads them side by side.  The data
// set is the same byte for byte either way, for either preparation.
TEST(DataSetLoad, OneThreadLoadsTheSameDataSet) {
  for (aod::Instrument instrument : {aod::Instrument::modis, aod::Instrument::viirs}) {
    const char* flag = instrument == aod::Instrument::modis ? "MODIS" : "VIIRS";
    for (aod::Preparation preparation :
         {aod::Preparation::many_pixels, aod::Preparation::few_pixels}) {
      SCOPED_TRACE(std::string(flag) +
                   (preparation == aod::Preparation::many_pixels ? ", many" : ", few"));
      // The last argument is the thread count: 1 loads the files in sequence, 0 is the count used
      // here for the side-by-side load.
      const aod::DataSet serial =
          aod::load_data_set(e2e::shared_demo_data(flag), instrument, preparation, 1);
      const aod::DataSet side_by_side =
          aod::load_data_set(e2e::shared_demo_data(flag), instrument, preparation, 0);
      const aod::DataSet::Impl& a = serial.impl();
      const aod::DataSet::Impl& b = side_by_side.impl();
      EXPECT_EQ(a.files, b.files);
      EXPECT_EQ(a.warnings, b.warnings);
      EXPECT_EQ(a.tables->has_nodes, b.tables->has_nodes);
      // memcmp looks at the raw bytes, so even a zero of the other sign counts as a difference. It
      // suits structs that hold their numbers directly. A pointer member added to one of them
      // would be compared as an address and differ between two loads.
      EXPECT_EQ(std::memcmp(&a.tables->tables, &b.tables->tables, sizeof(aod::LookupTables)), 0);
      EXPECT_EQ(std::memcmp(&a.tables->axes, &b.tables->axes, sizeof(aod::Three)), 0);
      // The node-major tables are compared only when both data sets have them. If just one does,
      // the has_nodes check above has already failed.
      if (a.tables->has_nodes && b.tables->has_nodes) {
        EXPECT_EQ(
            std::memcmp(&a.tables->nodes, &b.tables->nodes, sizeof(aod::NodeMajorTables)), 0);
      }
      EXPECT_EQ(std::memcmp(a.map.get(), b.map.get(), sizeof(aod::SeasonalAerosolMap)), 0);
      ASSERT_EQ(a.urban != nullptr, b.urban != nullptr);
      // The search tree of the height correction: the same equivalent
      // wavelengths, pixel by pixel.
      std::mt19937 rng(4096);
      // The generator is seeded anew for each instrument and preparation, so all four combinations
      // are tested with the same 200 pixels.
      for (int n = 0; n < 200; ++n) {
        const aod::PixelInput px = random_pixel(rng, n % 2 == 1);
        SCOPED_TRACE("pixel " + std::to_string(n));
        const aod::PixelRetrieval ra = aod::retrieve_pixel(serial, px);
        const aod::PixelRetrieval rb = aod::retrieve_pixel(side_by_side, px);
        EXPECT_EQ(ra.outcome, rb.outcome);
        EXPECT_EQ(ra.qa_flags, rb.qa_flags);
        expect_same_results(ra.results, rb.results);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Of several bad data files, a load of one thread names the one a load of
// many names: the first a sequential pass meets.
TEST(DataSetLoad, OneThreadNamesTheSameBadFile) {
  namespace fs = std::filesystem;
  // The order within each cut list is not always the reading order, so the expected name cannot
  // come from the order of cutting. The second case lists the aerosol map first and still expects
  // the lookup table, and the third expects w0466 although w0554 is listed before it.
  const struct {
    std::vector<const char*> cut;  // files cut to half their size
    const char* named;
  } cases[] = {
      {{"lookup_land_w0645.v4", "aerosol_land_map.v3"}, "lookup_land_w0645.v4"},
      {{"aerosol_land_map.v3", "lookup_land_w2113.v4"}, "lookup_land_w2113.v4"},
      {{"lookup_land_w0554.v4", "lookup_land_w0466.v4"}, "lookup_land_w0466.v4"},
  };
  for (const auto& c : cases) {
    const e2e::TempDir dir("aod_load");
    for (const fs::directory_entry& e : fs::directory_iterator(e2e::shared_demo_data("MODIS"))) {
      // The test works on copies, since the demo data is shared with the other tests and cutting
      // the originals would break them.
      if (e.is_regular_file()) fs::copy_file(e.path(), dir.path() / e.path().filename());
    }
    for (const char* name : c.cut) {
      const fs::path f = dir.path() / name;
      // Catches a misspelt or renamed file with a clear message, before file_size would throw for
      // a path that does not exist.
      ASSERT_TRUE(fs::exists(f)) << f;
      fs::resize_file(f, fs::file_size(f) / 2);
    }
    std::vector<std::string> messages;
    for (std::uint64_t threads : {1U, 0U}) {
      try {
        (void)aod::load_data_set(dir.path(), aod::Instrument::modis,
                                 aod::Preparation::many_pixels, threads);
        ADD_FAILURE() << "a load of " << threads << " threads accepted cut files";
      } catch (const aod::text::InputError& e) {
        messages.emplace_back(e.what());
      }
    }
    // A load that wrongly succeeds adds no message. The count is therefore asserted before both
    // elements are read, and messages[0] is the one-thread load's because the loop runs that
    // first.
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_NE(messages[0].find(c.named), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0], messages[1]);
  }
}

// A well-behaved procedure 1 pixel of the demo data.
aod::PixelInput dark_pixel() {
  // These values are repeated as row a, and in part as row b, of the CSV text in the ExplainRow
  // test. A change here has to be made there too. The 2.1 um reflectance of 0.12 lies below 0.25,
  // where the bright pixels begin.
  aod::PixelInput p;
  p.refw466 = 0.10f;
  p.refw644 = 0.08f;
  p.refw212 = 0.12f;
  p.solar_zenith = 35.0f;
  p.solar_azimuth = 40.0f;
  p.view_zenith = 20.0f;
  p.view_azimuth = 130.0f;
  p.longitude = 10.3f;
  p.latitude = 15.2f;
  p.height_km = 0.4f;
  p.month = 7;
  return p;
}

// How far a pixel got decides which sections the trace and its JSON hold.
TEST(PixelTrace, SectionsFollowTheStageReached) {
  const aod::DataSet& data = demo(aod::Instrument::modis);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one changes a
    // fresh copy of dark_pixel(), so a case differs from the good pixel only in the fields it
    // sets.
    void (*change)(aod::PixelInput&);
    aod::Outcome outcome;
    aod::TraceStage reached;
    std::vector<const char*> present;  // JSON sections that are not null
  };
  const std::vector<const char*> all{
      "geometry", "iproce",  "urban_percent",     "map_cell", "models",  "height",
      "slots",    "mixture", "surface_relations", "trials",   "solution"};
  // The cases go from the earliest stop to a full inversion, and the lists of sections grow with
  // them. Procedure 2 reaches the last stage as well but lacks "trials", because it tries no
  // mixing weights.
  const std::vector<Case> cases{
      {"bad month",
       [](aod::PixelInput& p) { p.month = 13; },
       aod::Outcome::bad_row,
       aod::TraceStage::none,
       {}},
      {"outside window",
       [](aod::PixelInput& p) { p.solar_zenith = 85.0f; },
       aod::Outcome::outside_window,
       aod::TraceStage::geometry,
       {"geometry"}},
      {"outside gate",
       [](aod::PixelInput& p) { p.refw212 = 0.005f; },
       aod::Outcome::outside_gate,
       aod::TraceStage::gate,
       {"geometry", "iproce", "urban_percent"}},
      {"reflectance guard",
       [](aod::PixelInput& p) { p.refw466 = 99999.0f; },
       aod::Outcome::reflectance_guard,
       aod::TraceStage::gate,
       {"geometry", "iproce", "urban_percent"}},
      {"height",
       [](aod::PixelInput& p) { p.height_km = 40.0f; },
       aod::Outcome::height_outside_range,
       aod::TraceStage::models,
       {"geometry", "iproce", "urban_percent", "map_cell", "models"}},
      {"procedure 1", [](aod::PixelInput&) {}, aod::Outcome::ok, aod::TraceStage::inversion, all},
      {"procedure 2",
       [](aod::PixelInput& p) {
         // With these angles the formula in random_pixel gives g of about 1.276 and a gate top of
         // about 0.319. The reflectance of 0.30 lies between 0.25 and that top, which selects
         // procedure 2.
         p.solar_zenith = 50.0f;
         p.view_zenith = 40.0f;
         p.refw212 = 0.30f;
       },
       aod::Outcome::ok,
       aod::TraceStage::inversion,
       {"geometry", "iproce", "urban_percent", "map_cell", "models", "height", "slots", "mixture",
        "surface_relations", "solution"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aod::PixelInput px = dark_pixel();
    c.change(px);
    const aod::PixelTrace t = aod::explain_pixel(data, px);
    EXPECT_EQ(t.retrieval.outcome, c.outcome);
    EXPECT_EQ(t.reached, c.reached);
    const nlohmann::json j = nlohmann::json::parse(aod::trace_json(t, "p7"));
    EXPECT_EQ(j["schema_version"], aod::kTraceSchemaVersion);
    EXPECT_EQ(j["id"], "p7");
    EXPECT_EQ(j["outcome"]["code"], std::string(aod::outcome_code(c.outcome)));
    for (const char* section : all) {
      // Names are compared as std::string, since comparing two const char* values would compare
      // addresses.
      const bool wanted = std::find_if(c.present.begin(), c.present.end(), [&](const char* s) {
                            return std::string(s) == section;
                          }) != c.present.end();
      // The json object is const, and its operator[] may only be used with a key that exists. The
      // loop thus relies on a section that was not reached being written as null, not left out.
      EXPECT_EQ(!j[section].is_null(), wanted) << section;
    }
    EXPECT_TRUE(j["results"].is_object());
  }
}

// A JSON real read back as a float, as any reader that parses to double and
// rounds to float would.
float as_float(const nlohmann::json& v) {
  // JSON has no number for NaN or infinity, so these arrive as strings. Any other string records a
  // failure and yields 0 to let the caller finish. A null is not accepted: get<double> throws on
  // it, so callers must handle null first.
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s == "NaN") return std::numeric_limits<float>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<float>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<float>::infinity();
    ADD_FAILURE() << "not a real: " << s;
    return 0.0f;
  }
  return static_cast<float>(v.get<double>());
}

// Checks that a JSON array has exactly n elements and that they match the first n of v. Both sides
// are indexed from 0 here, because data() gives the raw storage and not the 1-based call operator.
template <int N>
void expect_reads_back(const nlohmann::json& a, const aod::FArray<float, N>& v, int n = N) {
  ASSERT_EQ(a.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float back = as_float(a[static_cast<std::size_t>(i)]);
    // The text "NaN" carries no sign or payload bits, so a NaN can only be checked for being one.
    if (std::isnan(v.data()[i])) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      EXPECT_SAME_FLOAT(back, v.data()[i]);
    }
  }
}

// Needs a trace that reached the inversion, since it reads sections that are null for pixels that
// stopped earlier.
void expect_json_reads_back(const aod::PixelTrace& t) {
  const nlohmann::json j = nlohmann::json::parse(aod::trace_json(t));
  const aod::Results& res = t.retrieval.results;
  const nlohmann::json& r = j["results"];
  for (auto [name, v] : {std::pair{"eta", res.eta},
                         {"err644", res.err644},
                         {"angstrom", res.angstrom},
                         {"masscon", res.masscon},
                         {"rhosfc212", res.rhosfc212}}) {
    SCOPED_TRACE(name);
    if (std::isnan(v)) {
      EXPECT_TRUE(std::isnan(as_float(r[name])));
    } else {
      EXPECT_SAME_FLOAT(as_float(r[name]), v);
    }
  }
  expect_reads_back(r["aod"], res.aod);
  expect_reads_back(r["aodf"], res.aodf);
  expect_reads_back(r["aodc"], res.aodc);
  expect_reads_back(r["rhosfc"], res.rhosfc);
  EXPECT_SAME_FLOAT(as_float(j["input"]["refw466"]), t.input.refw466);
  EXPECT_SAME_FLOAT(as_float(j["geometry"]["scattering_angle"]), t.scat_angle_land);
  // The JSON lists one equivalent wavelength fewer than there are bands, so the count is passed
  // explicitly. The default would demand NLWAV elements and fail.
  expect_reads_back(j["height"]["equivalent_wavelength_um"], t.eqwav_nl, NLWAV - 1);
  ASSERT_EQ(j["slots"].size(), static_cast<std::size_t>(t.iproce == 1 ? 2 : 1));
  for (int isize = 1; isize <= t.slots; ++isize) {
    const nlohmann::json& s = j["slots"][static_cast<std::size_t>(isize - 1)];
    // The trace keeps each quantity in an array with several indices, while the JSON has one list
    // over optical depth per slot. Each list is gathered into a one-dimensional array to be
    // compared. Wavelength index 2 of opth_nl is the 0.553 um band.
    aod::FArray<float, NLTAU> tau, r466, r644, s212;
    for (int itau = 1; itau <= NLTAU; ++itau) {
      tau(itau) = t.opth_nl(itau, 2, isize);
      r466(itau) = t.sim.rhostar(itau, 1, isize);
      r644(itau) = t.sim.rhostar(itau, 3, isize);
      s212(itau) = t.sim.rho_s212(itau, isize);
    }
    expect_reads_back(s["aod553"], tau);
    expect_reads_back(s["rhostar_466"], r466);
    expect_reads_back(s["rhostar_644"], r644);
    expect_reads_back(s["rho_s212"], s212);
  }
  expect_reads_back(j["mixture"]["rhostar_466"], t.inversion.rhostar_466);
  expect_reads_back(j["mixture"]["rhostar_644"], t.inversion.rhostar_644);
  EXPECT_SAME_FLOAT(as_float(j["solution"]["aod553"]), t.inversion.aod553);
  if (t.iproce == 1) {
    const nlohmann::json& tr = j["trials"];
    expect_reads_back(tr["eta"], t.inversion.eta_temp);
    expect_reads_back(tr["aod553"], t.inversion.aod553_temp);
    expect_reads_back(tr["err644"], t.inversion.err644_temp);
    expect_reads_back(tr["sorted_err644"], t.inversion.err644_sort);
    for (int k = 1; k <= NLETA; ++k) {
      // Only the position shifts by one between the two. The trial numbers in the JSON still count
      // from 1, so sorted_trials[0] holds the same number as nleta_sort(1).
      EXPECT_EQ(tr["sorted_trials"][static_cast<std::size_t>(k - 1)].get<int>(),
                static_cast<int>(t.inversion.nleta_sort(k)));
    }
    EXPECT_EQ(j["solution"]["trial"].get<int>(), t.inversion.jeta);
  }
}

TEST(TraceJson, RealsReadBackAsTheSameFloats) {
  std::mt19937 rng(7);
  const aod::DataSet& data = demo(aod::Instrument::modis);
  int checked = 0;
  for (int n = 0; n < 400 && checked < 100; ++n) {
    const aod::PixelTrace t = aod::explain_pixel(data, random_pixel(rng, n % 2 == 1));
    if (t.reached != aod::TraceStage::inversion) continue;
    SCOPED_TRACE("pixel " + std::to_string(n));
    expect_json_reads_back(t);
    ++checked;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(checked, 100);

  // A measured 0.65 um reflectance of 0 makes every error infinite, and an
  // infinity is written as a string a reader turns back into one.
  aod::PixelInput px = dark_pixel();
  // The error is |refw644 - rho644| / refw644, and a zero divisor turns it into infinity for any
  // nonzero rho644.
  px.refw644 = 0.0f;
  const aod::PixelTrace t = aod::explain_pixel(data, px);
  ASSERT_TRUE(std::isinf(t.retrieval.results.err644));
  const nlohmann::json j = nlohmann::json::parse(aod::trace_json(t));
  EXPECT_EQ(j["results"]["err644"], "Infinity");
  expect_json_reads_back(t);
}

// The trace's `outputs` are the schema's output variables as every front
// end stores them: the same names, a value of each variable for every
// pixel (null where a physical value has none), whatever the outcome.
TEST(TraceJson, OutputsAreTheSchemasVariables) {
  std::mt19937 rng(11);
  const aod::DataSet& data = demo(aod::Instrument::modis);
  std::array<int, aod::kNumOutcomes> seen{};
  // The first 300 pixels are random and the last three are each forced into one kind of rejection.
  // The random ones must not produce these outcomes themselves, because each is expected exactly
  // once at the end.
  for (int n = 0; n < 303; ++n) {
    aod::PixelInput px = random_pixel(rng, n % 2 == 1);
    if (n == 300) px.solar_zenith = 89.0f;  // outside the window
    if (n == 301) px.refw212 = 0.001f;      // outside the gate
    if (n == 302) px.month = 0;             // a bad input
    const aod::PixelTrace t = aod::explain_pixel(data, px);
    ++seen[static_cast<std::size_t>(t.retrieval.outcome)];
    const nlohmann::json o = nlohmann::json::parse(aod::trace_json(t))["outputs"];
    // The equal count together with the lookup of every name below shows that the two sets of
    // names are the same, with no extra output in the JSON.
    ASSERT_EQ(o.size(), aod::kOutputVariables.size());
    for (const aod::OutputVariable& v : aod::kOutputVariables) {
      SCOPED_TRACE(std::string(v.name) + " pixel " + std::to_string(n));
      const bool band = v.shape == aod::OutputShape::band_and_pixel;
      ASSERT_TRUE(o.contains(std::string(v.name)));
      const nlohmann::json& x = o[std::string(v.name)];
      ASSERT_EQ(x.is_array(), band);
      for (int b = 1; b <= (band ? aod::NLWAV : 1); ++b) {
        const nlohmann::json& e = band ? x[static_cast<std::size_t>(b - 1)] : x;
        const float want = aod::output_value(v, t.retrieval, b);
        // The type is tested first because only float32 variables write the fill value as null; an
        // integer variable writes its number even then. A NaN that was computed is kept apart from
        // a missing value and appears as the string.
        if (v.type != aod::OutputType::float32) {
          EXPECT_EQ(e.get<std::int64_t>(), static_cast<std::int64_t>(want));
        } else if (want == aod::kFill) {
          EXPECT_TRUE(e.is_null());
        } else if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(as_float(e)));
        } else {
          EXPECT_SAME_FLOAT(as_float(e), want);
        }
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(seen[static_cast<std::size_t>(aod::Outcome::ok)], 20);
  for (const aod::Outcome o :
       {aod::Outcome::outside_window, aod::Outcome::outside_gate, aod::Outcome::bad_row}) {
    EXPECT_EQ(seen[static_cast<std::size_t>(o)], 1) << aod::outcome_code(o);
  }
}

// The batch program's --explain: the row is found by its id, or by its
// number without an id column, and explained as the pixel it holds.
TEST(ExplainRow, FindsTheRowByIdOrNumber) {
  const aod::DataSet& data = demo(aod::Instrument::modis);
  const std::string header =
      "id,refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,view_azimuth,"
      "longitude,latitude,height_km,month";
  // A quoted id may hold a line end: the rows are the CSV records.
  const std::string body =
      "\"m\nn\",0.10,0.08,0.12,35,40,20,130,10.3,15.2,0.4,7\n"
      "a,0.10,0.08,0.12,35,40,20,130,10.3,15.2,0.4,7\n"
      " b ,0.20,0.22,0.30,50,40,40,130,10.3,15.2,0.4,7\r\n"
      "c,0.10,x,0.12,35,40,20,130,10.3,15.2,0.4,7";
  const aod::pipeline::Layout with_id = aod::pipeline::parse_header(header, "in.csv");
  // Every call opens its own source, so each search starts at the first row whatever the previous
  // one read.
  auto explain = [&](const aod::pipeline::Layout& layout, const std::string& text,
                     std::string_view id) {
    aod::pipeline::StringSource input(text);
    return aod::batch::explain_row(data, input, layout, id, "in.csv");
  };
  // Returns the error's text, or "no error" if the row was explained, so that an unexpected
  // success shows up as a failed text comparison.
  auto message = [&](const aod::pipeline::Layout& layout, const std::string& text,
                     std::string_view id) {
    try {
      explain(layout, text, id);
    } catch (const aod::text::InputError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };

  aod::PixelInput second = dark_pixel();
  second.refw466 = 0.20f;
  second.refw644 = 0.22f;
  second.refw212 = 0.30f;
  second.solar_zenith = 50.0f;
  second.view_zenith = 40.0f;
  const std::string expected = aod::trace_json(aod::explain_pixel(data, second), "b");
  // The row holds " b " with blanks around the id and ends in a carriage return and line feed. It
  // must still be found as "b", and its month must still be read as 7.
  EXPECT_EQ(explain(with_id, body, "b"), expected);
  EXPECT_EQ(nlohmann::json::parse(expected)["iproce"], 2);
  const nlohmann::json a = nlohmann::json::parse(explain(with_id, body, "a"));
  EXPECT_EQ(a["iproce"], 1);
  EXPECT_EQ(a["results"]["qa_flags"], aod::explain_pixel(data, dark_pixel()).qa_flags);
  EXPECT_EQ(nlohmann::json::parse(explain(with_id, body, "m\nn"))["id"], "m\nn");
  // The search passes row c, whose refw644 is x, on its way to the end. Only the row that is asked
  // for has to be readable as a pixel.
  EXPECT_EQ(message(with_id, body, "d"), "in.csv: no row has the id d");
  // Row c is the fourth record although it stands on the fifth line of the text, because the
  // quoted id of the first record contains a line end.
  EXPECT_EQ(message(with_id, body, "c"),
            "in.csv: row 4 (id c) cannot be read as a pixel: refw644 is not a number: "
            "'x'");

  // Without an id column the rows are numbered from 1, as in the output.
  const aod::pipeline::Layout numbered = aod::pipeline::parse_header(header.substr(3), "in.csv");
  // These are rows a and b without their ids, matching the header, which has lost its first three
  // characters, "id,". Row 2 is therefore the pixel in second, and its number serves as the id in
  // the trace.
  const std::string plain =
      "0.10,0.08,0.12,35,40,20,130,10.3,15.2,0.4,7\n"
      "0.20,0.22,0.30,50,40,40,130,10.3,15.2,0.4,7\n";
  EXPECT_EQ(explain(numbered, plain, "2"), aod::trace_json(aod::explain_pixel(data, second), "2"));
  EXPECT_EQ(message(numbered, plain, "3"),
            "in.csv: no row 3 (the input has no id column: rows are numbered from 1)");
}

// The program: --explain ID writes the row's trace and nothing else on
// standard output; it takes no output file, and an unknown id fails.
TEST(ExplainRow, ProgramWritesTheTraceOnStandardOutput) {
  e2e::Sandbox box;
  box.write("pixels.csv",
            "id,refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,view_azimuth,"
            "longitude,latitude,height_km,month\n"
            "demo,0.11475,0.08620,0.12000,35.0,150.0,20.0,30.0,-60.30,-10.20,0.20,8\n");
  const std::string data = e2e::shared_demo_data("MODIS").string();
  const std::string program = e2e::program_from_env("RETRIEVE_LAND_AOD_BATCH");
  const std::vector<std::string> common{"--instrument", "MODIS", "--data", data, "pixels.csv"};

  // The shared arguments stay without --explain, so the last run can ask for another id.
  std::vector<std::string> args = common;
  args.insert(args.end(), {"--explain", "demo"});
  const e2e::RunResult r = box.run(program, args);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  aod::PixelInput px;
  // The same decimals as in the CSV row above. The program has to read them to the same floats as
  // the compiler does, or the two traces would differ.
  px.refw466 = 0.11475f;
  px.refw644 = 0.08620f;
  px.refw212 = 0.12000f;
  px.solar_zenith = 35.0f;
  px.solar_azimuth = 150.0f;
  px.view_zenith = 20.0f;
  px.view_azimuth = 30.0f;
  px.longitude = -60.30f;
  px.latitude = -10.20f;
  px.height_km = 0.20f;
  px.month = 8;
  // Compares all of standard output, so a stray message or an extra line end before or after the
  // trace would fail.
  EXPECT_EQ(r.out, aod::trace_json(aod::explain_pixel(demo(aod::Instrument::modis), px), "demo"));

  args.insert(args.end(), {"-o", "out.csv"});
  const e2e::RunResult with_output = box.run(program, args);
  // Conflicting arguments end with status 2, while a run that starts but cannot find its row ends
  // with 1, as the next run shows.
  EXPECT_EQ(with_output.exit_status, 2);
  EXPECT_NE(with_output.err.find("--explain writes its JSON to standard output"),
            std::string::npos);

  args = common;
  args.insert(args.end(), {"--explain", "elsewhere"});
  const e2e::RunResult unknown = box.run(program, args);
  EXPECT_EQ(unknown.exit_status, 1);
  // Standard output must stay empty on failure, so that a program reading it never receives part
  // of a trace.
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "retrieve_land_aod_batch: pixels.csv: no row has the id elsewhere\n");
}

}  // namespace
