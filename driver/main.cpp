// Single-pixel retrieval of aerosol optical depth over land.  Reads
// "./land_input.dat" and the lookup tables of the working directory and
// writes "land_retrieval.csv"; see the README for the files and outcomes.
#include <cstring>
#include <iostream>

#include "driver/run_driver.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      std::cout << "usage: retrieve_land_aod\n"
                   "Retrieves one pixel from ./land_input.dat and the lookup tables in the\n"
                   "working directory; writes land_retrieval.csv.  Takes no arguments.\n";
      return 0;
    }
    std::cerr << "retrieve_land_aod: takes no arguments (try --help)\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  return aod::run_single_pixel(std::cout, std::cerr);
}
