// uncertainty_check: the Monte Carlo check of the propagated optical-depth
// uncertainty on a granule (the demo granule, for the figures of
// docs/uncertainty.md).
//
//   uncertainty_check --instrument MODIS --data demo/MODIS [--realisations 200]
//                     [--seed 1] [--threads N] [--reflectance-uncertainty R]
//                     [--out PREFIX] GRANULE.nc
//   uncertainty_check --instrument VIIRS --data demo/VIIRS --sample 600,400 [...]
//
// With --sample N1,N2 it draws its own pixels instead of a granule's: N1
// of procedure 1 and N2 of procedure 2 that the retrieval inverts, spread
// over every geometry of the window, heights 0 to 2.5 km, positions
// anywhere on the aerosol map, every month, and 2.1 um reflectances across
// each procedure's range with a quarter of them near each gate's edges.
//
// Prints, over all pixels and by procedure, the pixels retrieved, those
// with the uncertainty_nonlinear flag, and over the others the median
// ratio of observed to predicted sigma and the standard deviation of the
// z-scores.  With --out it writes PREFIX_pixels.csv (one line per pixel:
// procedure, flag, noise-free optical depth, predicted and observed sigma)
// and PREFIX_z.csv (a histogram of the z-scores by procedure), which
// tools/plot_uncertainty_check.py draws.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include "granule/granule_reader.h"
#include "tools/monte_carlo.h"
#include "tools/splitmix64.h"

namespace {

// A 2.1 um reflectance of procedure `iproce` (air-mass factor g), with a
// quarter near each edge of its range.
float draw_refw212(aod::SplitMix64& rng, int iproce, float g) {
  const float lo = iproce == 1 ? aod::kGate212Min : aod::kGate212Max;
  const float hi = iproce == 1 ? aod::kGate212Max : aod::kGate212Max * g;
  const float edge = 0.08f * (hi - lo);
  switch (rng.below(4)) {
    case 0:
      return rng.uniform(lo, lo + edge);
    case 1:
      return rng.uniform(hi - edge, hi);
    default:
      return rng.uniform(lo, hi);
  }
}

std::vector<aod::PixelInput> sample(const aod::DataSet& data, std::size_t n1, std::size_t n2,
                                    std::uint64_t seed) {
  aod::SplitMix64 rng(seed);
  std::vector<aod::PixelInput> out;
  std::size_t have[2] = {0, 0};
  const std::size_t want[2] = {n1, n2};
  for (long tries = 0; (have[0] < n1 || have[1] < n2) && tries < 10000000; ++tries) {
    const int iproce = have[0] < n1 && (have[1] >= n2 || rng.below(2) == 0) ? 1 : 2;
    aod::PixelInput p;
    p.solar_zenith = rng.uniform(0.0f, 82.0f);
    p.view_zenith = rng.uniform(0.0f, 70.0f);
    p.solar_azimuth = rng.uniform(-180.0f, 180.0f);
    p.view_azimuth = rng.uniform(-180.0f, 180.0f);
    p.refw212 = draw_refw212(rng, iproce, aod::air_mass_factor(p.solar_zenith, p.view_zenith));
    p.refw644 = p.refw212 * rng.uniform(0.45f, 0.8f) + rng.uniform(0.0f, 0.08f);
    p.refw466 = p.refw644 * rng.uniform(0.45f, 0.9f) + rng.uniform(0.0f, 0.08f);
    p.longitude = rng.uniform(-180.0f, 180.0f);
    p.latitude = rng.uniform(-60.0f, 75.0f);
    p.height_km = rng.uniform(0.0f, 2.5f);
    p.month = rng.integer(1, 12);
    const aod::PixelRetrieval r = aod::retrieve_pixel(data, p);
    if (r.outcome != aod::Outcome::ok || r.iproce != iproce) continue;
    const auto k = static_cast<std::size_t>(iproce - 1);
    if (have[k] >= want[k]) continue;
    ++have[k];
    out.push_back(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Monte Carlo check of the optical-depth uncertainty on a granule"};
  std::string instrument = "MODIS";
  std::string data_dir = ".";
  std::string granule;
  std::string out;
  std::vector<std::size_t> draw;
  int realisations = 200;
  std::uint64_t seed = 1;
  unsigned threads = 0;
  float relative = -1.0f;
  app.add_option("--reflectance-uncertainty", relative,
                 "relative uncertainty of the three reflectances (default: the instrument's)")
      ->check(CLI::Range(0.0f, 1.0f));
  app.add_option("--instrument", instrument, "MODIS or VIIRS")
      ->check(CLI::IsMember({"MODIS", "VIIRS"}));
  app.add_option("--data", data_dir, "directory of the data files");
  app.add_option("--realisations", realisations, "noisy realisations per pixel")
      ->check(CLI::Range(2, 100000));
  app.add_option("--seed", seed, "seed of the noise");
  app.add_option("--threads", threads, "worker threads (0: all)");
  app.add_option("--out", out, "prefix of the CSV files for the picture");
  app.add_option("--sample", draw, "draw N1,N2 pixels of procedures 1 and 2 instead")
      ->expected(2)
      ->delimiter(',');
  app.add_option("GRANULE", granule, "the granule (NetCDF)");
  CLI11_PARSE(app, argc, argv);

  try {
    const aod::Instrument inst =
        instrument == "VIIRS" ? aod::Instrument::viirs : aod::Instrument::modis;
    const aod::DataSet data = aod::load_data_set(data_dir, inst);
    std::vector<aod::PixelInput> pixels;
    if (!draw.empty()) {
      pixels = sample(data, draw[0], draw[1], seed);
    } else if (!granule.empty()) {
      const aod::granule::GranuleReader reader(granule);
      pixels.resize(reader.pixels());
      std::vector<std::uint8_t> missing(reader.pixels());
      reader.read_rows(0, reader.rows(), pixels, missing);
    } else {
      std::cerr << "uncertainty_check: a GRANULE or --sample is needed\n";
      return 2;
    }

    aod::UncertaintyOptions options;
    if (relative >= 0.0f) options.relative = {relative, relative, relative};
    const aod::check::MonteCarlo mc =
        aod::check::monte_carlo(data, pixels, options, realisations, seed, threads);

    std::printf("%d realisations, seed %llu, relative reflectance uncertainty %.3g\n", realisations,
                static_cast<unsigned long long>(seed),
                static_cast<double>(relative >= 0.0f
                                        ? relative
                                        : aod::default_relative_reflectance_uncertainty(inst)));
    std::printf("%-9s %6s %7s %7s %7s %7s | %7s %7s %7s %8s %8s %6s %6s\n", "procedure", "N",
                "median", "within", "z_std", "flagged", "unflag", "median", "corr", "off2",
                "off2_unf", "jumps", "j_unf");
    for (const int p : {0, 1, 2}) {
      const aod::check::MonteCarloFigures f = aod::check::figures(mc, p);
      std::printf("%-9s %6zu %7.3f %7.3f %7.3f %7.3f | %7zu %7.3f %7.3f %8zu %8zu %6zu %6zu\n",
                  p == 0 ? "all" : (p == 1 ? "1" : "2"), f.all, f.all_median_ratio,
                  f.share_within, f.z_std, f.share_flagged, f.pixels, f.median_ratio,
                  f.median_correlation, f.off2, f.off2_unflagged, f.jumps, f.jumps_unflagged);
    }

    if (!out.empty()) {
      std::ofstream px(out + "_pixels.csv");
      px << "iproce,nonlinear,aod553,predicted,observed,jump212,refw466,refw644,refw212,"
            "solar_zenith,view_zenith,solar_azimuth,view_azimuth,longitude,latitude,height_km,"
            "month\n";
      px.precision(9);
      for (const aod::check::MonteCarloPixel& p : mc.pixels) {
        const aod::PixelInput& q = p.input;
        px << p.iproce << ',' << (p.nonlinear ? 1 : 0) << ',' << p.aod553 << ',' << p.predicted
           << ',' << p.observed << ',' << p.jump212 << ',' << q.refw466 << ',' << q.refw644 << ','
           << q.refw212 << ',' << q.solar_zenith << ',' << q.view_zenith << ','
           << q.solar_azimuth << ',' << q.view_azimuth << ',' << q.longitude << ','
           << q.latitude << ',' << q.height_km << ',' << q.month << '\n';
      }
      // z-score histogram, bins of 0.1 from -6 to 6, by procedure.
      constexpr int kBins = 120;
      std::vector<std::array<long, 2>> hist(kBins, {0, 0});
      for (std::size_t k = 0; k < mc.z.size(); ++k) {
        const double b = std::floor((static_cast<double>(mc.z[k]) + 6.0) / 0.1);
        if (b < 0.0 || b >= kBins) continue;
        ++hist[static_cast<std::size_t>(b)][static_cast<std::size_t>(mc.z_iproce[k] - 1)];
      }
      std::ofstream zh(out + "_z.csv");
      zh << "z_low,procedure1,procedure2\n";
      for (int b = 0; b < kBins; ++b) {
        zh << (-6.0 + 0.1 * b) << ',' << hist[static_cast<std::size_t>(b)][0] << ','
           << hist[static_cast<std::size_t>(b)][1] << '\n';
      }
      if (!px || !zh) {
        std::cerr << "uncertainty_check: cannot write " << out << "_*.csv\n";
        return 1;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "uncertainty_check: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
