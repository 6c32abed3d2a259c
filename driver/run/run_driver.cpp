/*
 * Takes one pixel from the input file to a CSV row. run creates the CSV and its header, reads the
 * pixel, settles the instrument, loads the data set into the caller's optional, checks the month
 * and calls retrieve_pixel; the outcome then decides which progress lines, messages and row
 * follow. Bad input leaves run as an InputError, which run_single_pixel turns into a message and
 * status 1, while a pixel that is not inverted still gives status 0.
 */
#include "driver/run/run_driver.h"

#include <new>
#include <string>

#include "core/core.h"
#include "driver/pixel_inversion.h"
#include "driver/run/result_file.h"
#include "tables/aerosol_map.h"
#include "driver/text/text_records.h"

namespace aod {

// Length counts too: "MODIS" without its five trailing blanks matches neither name and gives
// nullopt.
std::optional<Instrument> instrument_of_flag(std::string_view sat_flag) {
  if (sat_flag == "MODIS     ") return Instrument::modis;
  if (sat_flag == "VIIRS     ") return Instrument::viirs;
  return std::nullopt;
}

namespace {

using text::FreeLine;
using text::FreeTarget;
using text::InputError;
using text::LineReader;

// For messages and progress lines only; instrument_of_flag needs the flag untrimmed.
std::string_view trim_right(std::string_view s) {
  const std::size_t end = s.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

// The call order is the file's layout: a skip before each group, and longitude ahead of latitude.
// The names must stay in the same order as the targets beside them.
void read_pixel(PixelInput& px, std::string& sat_flag) {
  LineReader in = LineReader::open(kInputFile);
  in.skip();
  text::read_free(in, {px.refw466, px.refw644, px.refw212}, {"refw466", "refw644", "refw212"});
  in.skip();
  text::read_free(in, {px.solar_zenith, px.solar_azimuth, px.view_zenith, px.view_azimuth},
                  {"solar zenith", "solar azimuth", "view zenith", "view azimuth"});
  in.skip();
  text::read_free(in, {px.longitude, px.latitude, px.height_km},
                  {"longitude", "latitude", "height"});
  in.skip();
  text::read_free(in, {px.month}, {"month"});
  in.skip();
  text::read_free(in, {FreeTarget(sat_flag, 10)}, {"instrument flag"});
}

void print_four(std::ostream& out, const char* label, const FArray<float, NLWAV>& v) {
  out << FreeLine().text(label).real(v(1)).real(v(2)).real(v(3)).real(v(4)).str() << '\n';
}

int run(std::ostream& out, std::ostream& err, std::optional<DataSet>& kept) {
  // Created before any input is read, so a run stopped by bad input still leaves a CSV holding
  // just the header.
  ResultFile csv(kOutputFile);
  csv.write(FreeLine().text("AER_TYPE,AOD553,ETA,AODFine,Angstrom,FitErr").str() + '\n');

  PixelInput px;
  std::string sat_flag(10, ' ');
  read_pixel(px, sat_flag);
  out << FreeLine().text("Sat_flag").text(trim_right(sat_flag)).str() << '\n';

  const std::optional<Instrument> instrument = instrument_of_flag(sat_flag);
  if (!instrument) {
    // No band table is opened; the map file is, and must exist.
    (void)LineReader::open(kMapFile);
    throw InputError(kInputFile, 0,
                     "instrument flag \"" + std::string(trim_right(sat_flag)) +
                         "\" is neither MODIS nor VIIRS (the flag is case-sensitive)");
  }
  // The reading line's text item carries a blank of its own, so the line
  // starts with two: the line's leading blank, then " Reading MODIS".
  out << FreeLine()
             .text(*instrument == Instrument::modis ? " Reading MODIS" : " Reading VIIRS")
             .str()
      << '\n';
  // The working directory, under the data files' own names.
  const DataSet& data = kept.emplace(load_data_set({}, *instrument, Preparation::few_pixels));
  for (const std::string& w : data.warnings()) err << "retrieve_land_aod: warning: " << w << '\n';

  // All four seasons are read whatever the month; a month outside 1 to 12
  // stops the run before the season line.
  const int season = season_of_month(px.month);
  // season counts from 1 and 0 means none, so this check must come before mmms is indexed with
  // season - 1.
  if (season == 0) {
    throw InputError(kInputFile, 0,
                     "month " + std::to_string(px.month) +
                         " is outside 1 to 12; no season of the aerosol-type map applies");
  }
  out << FreeLine().text("MMM ").text(mmms[static_cast<std::size_t>(season - 1)]).str() << '\n';

  const PixelRetrieval r = retrieve_pixel(data, px);
  // Tested ahead of the urban and IPROCE lines, which are therefore not printed for a pixel
  // outside the window.
  if (r.outcome == Outcome::outside_window) {
    err << "retrieve_land_aod: pixel not inverted: " << window_explanation(px) << '\n';
    return 0;
  }
  if (*instrument == Instrument::modis) {
    out << FreeLine().text("Urban_per").real(r.urban_per).str() << '\n';
  }
  out << FreeLine().text("IPROCE ").integer(r.iproce).str() << '\n';
  // IPROCE is already printed here, so a pixel stopped by the gate still shows its path number.
  if (r.outcome == Outcome::outside_gate) {
    err << "retrieve_land_aod: pixel not inverted: " << gate_explanation(px) << '\n';
    return 0;
  }

  if (r.outcome == Outcome::ok) {
    if (r.iproce == 1) {
      print_four(out, "AOD ", r.results.aod);
      print_four(out, "AODF ", r.results.aodf);
      print_four(out, "AODC ", r.results.aodc);
    }
    // Procedure 2 results reach the CSV as well; only the AOD lines above are limited to procedure
    // 1.
    csv.write(format_row(r.results) + '\n');
  } else if (r.outcome != Outcome::reflectance_guard) {
    // A reflectance_guard outcome passes silently: no row, no message, status 0.
    err << "retrieve_land_aod: pixel not inverted: " << describe(r.outcome) << '\n';
  }
  csv.close();
  return 0;
}

}  // namespace

int run_single_pixel(std::ostream& out, std::ostream& err, std::optional<DataSet>& data) {
  try {
    const int status = run(out, err, data);
    out.flush();
    return status;
  } catch (const InputError& e) {
    // Flushed first so the progress lines come out ahead of the error message.
    out.flush();
    err << "retrieve_land_aod: " << e.what() << '\n';
    return 1;
  } catch (const std::bad_alloc&) {
    // A file far larger than its layout (or a memory limit): every file is
    // read whole.
    out.flush();
    err << "retrieve_land_aod: not enough memory to read the input and data files (is one of "
           "them far larger than its layout?)\n";
    return 1;
  }
}

}  // namespace aod
