// uncertainty_check: the Monte Carlo check of the propagated optical-depth
// uncertainty on a granule (the demo granule, for the figures of
// docs/uncertainty.md).
//
//   uncertainty_check --instrument MODIS --data demo/MODIS [--realisations 200]
//                     [--seed 1] [--threads N] [--reflectance-uncertainty R]
//                     [--out PREFIX] GRANULE.nc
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

int main(int argc, char** argv) {
  CLI::App app{"Monte Carlo check of the optical-depth uncertainty on a granule"};
  std::string instrument = "MODIS";
  std::string data_dir = ".";
  std::string granule;
  std::string out;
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
  app.add_option("GRANULE", granule, "the granule (NetCDF)")->required();
  CLI11_PARSE(app, argc, argv);

  try {
    const aod::Instrument inst =
        instrument == "VIIRS" ? aod::Instrument::viirs : aod::Instrument::modis;
    const aod::DataSet data = aod::load_data_set(data_dir, inst);
    const aod::granule::GranuleReader reader(granule);
    std::vector<aod::PixelInput> pixels(reader.pixels());
    std::vector<std::uint8_t> missing(reader.pixels());
    reader.read_rows(0, reader.rows(), pixels, missing);

    aod::UncertaintyOptions options;
    if (relative >= 0.0f) options.relative = {relative, relative, relative};
    const aod::check::MonteCarlo mc =
        aod::check::monte_carlo(data, pixels, options, realisations, seed, threads);

    std::printf("%d realisations, seed %llu, relative reflectance uncertainty %.3g\n", realisations,
                static_cast<unsigned long long>(seed),
                static_cast<double>(relative >= 0.0f
                                        ? relative
                                        : aod::default_relative_reflectance_uncertainty(inst)));
    std::printf("%-10s %8s %14s %8s %12s %9s %22s\n", "procedure", "pixels", "median_ratio",
                "z_std", "median_corr", "flagged", "flagged_median_ratio");
    for (const int p : {0, 1, 2}) {
      const aod::check::MonteCarloFigures f = aod::check::figures(mc, p);
      std::printf("%-10s %8zu %14.4f %8.4f %12.4f %9zu %22.4f\n",
                  p == 0 ? "all" : (p == 1 ? "1" : "2"), f.pixels, f.median_ratio, f.z_std,
                  f.median_correlation, f.flagged, f.flagged_median_ratio);
    }

    if (!out.empty()) {
      std::ofstream px(out + "_pixels.csv");
      px << "iproce,nonlinear,aod553,predicted,observed\n";
      for (const aod::check::MonteCarloPixel& p : mc.pixels) {
        px << p.iproce << ',' << (p.nonlinear ? 1 : 0) << ',' << p.aod553 << ',' << p.predicted
           << ',' << p.observed << '\n';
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
