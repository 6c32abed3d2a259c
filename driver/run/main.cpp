// Single-pixel retrieval of aerosol optical depth over land.  Reads
// "./land_input.dat" and the lookup tables of the working directory and
// writes "land_retrieval.csv"; see the README for the files and outcomes.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>

#include "driver/run/run_driver.h"

#ifndef AOD_VERSION
#define AOD_VERSION "unknown"
#endif

namespace {

constexpr const char* kProgramName = "retrieve_land_aod";

constexpr const char* kUsage =
    "usage: retrieve_land_aod\n"
    "\n"
    "Retrieves the aerosol optical depth of one pixel over land from\n"
    "./land_input.dat with the band tables, aerosol-type map and (MODIS) urban\n"
    "grid of the working directory; writes land_retrieval.csv, and its progress\n"
    "on standard output.  Takes no other arguments.\n"
    "\n"
    "  -h, --help                this text\n"
    "  --version                 the program's version\n"
    "\n"
    "Exit status: 0 when the pixel was processed (why a pixel was not inverted\n"
    "goes to standard error), 1 when a file or value could not be read or\n"
    "written, 2 on any other argument.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view a = argv[1];
    if (argc == 2 && (a == "--help" || a == "-h")) {
      std::cout << kUsage;
      return 0;
    }
    if (argc == 2 && a == "--version") {
      std::cout << kProgramName << " " << AOD_VERSION << '\n';
      return 0;
    }
    std::cerr << kProgramName << ": takes no arguments but --help and --version (try --help)\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  // The data set stays until the process ends and is never freed: the
  // system takes back its pages at exit for less than freeing the tables,
  // the map and the urban grid's mapping one by one.  std::exit flushes
  // the standard streams as a return would (the run has flushed and closed
  // its outputs); it only skips destroying the objects of main.
  std::optional<aod::DataSet> data;
  std::exit(aod::run_single_pixel(std::cout, std::cerr, data));
}
