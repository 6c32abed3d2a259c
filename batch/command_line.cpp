/*
 * Turns the arguments into a CommandLine and supplies the usage and version texts.
 * parse_command_line tidies the arguments, lets CLI11 collect the option values as raw strings,
 * then converts and checks those itself, throwing UsageError at the first one it refuses. Checks
 * that involve several options come after the fields have been stored, because output_writer and
 * netcdf_output decide from the explain, format and output fields of Options. A request for help
 * or the version returns before the values are checked, so a caller has to look at the command
 * before it uses the options.
 */
#include "batch/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>
#include <vector>

#include "core/threads.h"

#ifndef AOD_VERSION
// The macro is appended to a std::string, so a build that sets it has to define it as a quoted
// string.
#define AOD_VERSION "unknown"
#endif

namespace aod::batch {

// Option names and defaults are literal text here, tied neither to Options nor to the CLI11
// set-up, so a new option or a changed default has to be entered here by hand as well.
std::string usage_text() {
  return std::string("usage: ") + kProgramName +
         " --instrument MODIS|VIIRS [--data DIR] [-o FILE] [--format csv|netcdf]\n"
         "       [--csv-numbers fixed|plain] [--threads N] [--quiet] [--explain ID]\n"
         "       [--uncertainty] [--trusted-input] INPUT\n"
         "       " +
         std::string(kProgramName) +
         " --instrument MODIS|VIIRS [options] OBS GEO [--cloud-mask CM]\n"
         "\n"
         "Retrieves the aerosol optical depth of every pixel of INPUT, a CSV file\n"
         "('-': standard input) or a NetCDF granule, with the band tables, aerosol-type\n"
         "map and (MODIS) urban grid of DIR, exactly as the single-pixel program would\n"
         "for each one.\n"
         "\n"
         "  --instrument MODIS|VIIRS  instrument of the pixels and of the tables (required\n"
         "                            for CSV; a granule or L1B file that says its own\n"
         "                            may leave it out, and one that contradicts it is\n"
         "                            refused)\n"
         "  --data DIR                directory of the data files (default: .)\n"
         "  -o, --output FILE         output file ('-', the default: standard output); a\n"
         "                            file appears only once it is complete\n"
         "  --format csv|netcdf       output format (default: NetCDF-4/CF for a FILE\n"
         "                            ending in .nc in any case, CSV otherwise)\n"
         "  --csv-numbers fixed|plain how the CSV writes its numbers (default: fixed,\n"
         "                            the single-pixel row's fields, -9999 and asterisks\n"
         "                            for a value they cannot hold); plain: for data\n"
         "                            frames, each value as the shortest text that reads\n"
         "                            back as the same float32, and an empty field for\n"
         "                            a missing value\n"
         "  --threads N               worker threads (default: one per CPU the process\n"
         "                            may run on, its affinity)\n"
         "  -q, --quiet               no summary on standard error\n"
         "  --cloud-mask FILE         the cloud mask of an L1B granule (VIIRS CLDMSK_L2,\n"
         "                            MODIS MOD35_L2/MYD35_L2; default: none, or a mask\n"
         "                            among the inputs)\n"
         "  --explain ID              write the trace of the row with id ID (its row number\n"
         "                            without an id column; for a granule, the pixel's\n"
         "                            indices from 0, e.g. 120,64) as JSON on standard\n"
         "                            output, in place of the output (default: none)\n"
         "  --uncertainty             also the optical depth's standard uncertainty, its\n"
         "                            sensitivities and aod553_quality (extra columns;\n"
         "                            qa bits 64 and 256)\n"
         "  --reflectance-uncertainty R466,R644,R212\n"
         "                            relative reflectance uncertainties (default 0.02\n"
         "                            each); implies --uncertainty\n"
         "  --height-uncertainty KM   standard uncertainty of the height (default 0);\n"
         "                            implies --uncertainty\n"
         "  --surface-uncertainty R   relative uncertainty of the surface relations\n"
         "                            (default 0: not counted); implies --uncertainty\n"
         "  --trusted-input           parse L1B files in this process, not in the reader\n"
         "                            process retrieve_land_aod_reader (for files a\n"
         "                            pipeline has checked; LANDAOD_TRUSTED_INPUT=1 too)\n"
         "  -h, --help                this text\n"
         "  --version                 the program's version\n"
         "\n"
         "INPUT is CSV (RFC 4180: quoted fields allowed) with the columns, in any\n"
         "order: refw466, refw644, refw212, solar_zenith, solar_azimuth, view_zenith,\n"
         "view_azimuth, longitude, latitude, height_km, month, optionally id, and any\n"
         "others, which pass through to the output after id.  A NetCDF INPUT (known\n"
         "by its first bytes) holds variables of these names on common dimensions\n"
         "(month and height_km may be scalars); its output may be CSV or NetCDF.\n"
         "OBS GEO are a sensor's L1B granule, in any order: VIIRS VNP02MOD/VJ102MOD\n"
         "with VNP03MOD/VJ103MOD (NetCDF-4), or MODIS MOD021KM/MYD021KM with\n"
         "MOD03/MYD03 (HDF4); only land pixels are retrieved.\n"
         "\n"
         "Exit status: 0 when the output was written (rows that could not be read or\n"
         "inverted are reported in it), 3 when it was written but every row was a bad\n"
         "row, 1 when the run failed, 2 on a usage error or when the output is the\n"
         "input file.\n";
}

// Explain wins over the format, and an empty format leaves the choice to the output name. The
// reference points into the writer table, not into the options.
const pipeline::WriterSignature& output_writer(const Options& options) {
  const std::string_view asked = options.explain ? "explain" : std::string_view(options.format);
  // The result is dereferenced without a test, so a format that names no row must be refused
  // beforehand; parse_command_line does so ahead of its first call of this function.
  return pipeline::kWriterSignatures[*pipeline::writer_for(pipeline::kWriterSignatures, asked,
                                                           options.output)];
}

bool netcdf_output(const Options& options) { return output_writer(options).name == "netcdf"; }

std::string version_text() { return std::string(kProgramName) + " " + AOD_VERSION + "\n"; }

namespace {

// The option name a value-taking argument was spelled with ("--output" for
// "--output=x"), so that a message names what the user typed.
std::string spelled(std::string_view arg) { return std::string(arg.substr(0, arg.find('='))); }

}  // namespace

namespace {

// A real, the whole of `v`, or nothing.
std::optional<float> real(const std::string& v) {
  float x = 0.0f;
  // from_chars ignores the locale and takes neither leading blanks nor a plus sign, so " 0.02" and
  // "+0.02" are refused.
  const auto res = std::from_chars(v.data(), v.data() + v.size(), x);
  // The end pointer is compared because from_chars stops at the first character it cannot use:
  // "0.02x" gives 0.02 with the pointer at the x. A number too large for a float, such as 1e99,
  // comes back as an error code.
  if (v.empty() || res.ec != std::errc() || res.ptr != v.data() + v.size()) return std::nullopt;
  return x;
}

// A non-negative finite real, the whole of `v`, or a usage error naming `what`.
float non_negative(const std::string& v, const std::string& what) {
  const std::optional<float> x = real(v);
  // The missing value is tested first, since *x may be read only when there is one. A number out
  // of range and a text that is no number get the same message.
  if (!x || !usable_height_uncertainty(*x)) {
    throw UsageError(what + " needs a number of 0 or more, not '" + v + "'");
  }
  return *x;
}

// A relative uncertainty (usable_relative_uncertainty), the whole of `v`, or
// a usage error naming `what`.
float relative(const std::string& v, const std::string& what) {
  const std::optional<float> x = real(v);
  if (!x || !usable_relative_uncertainty(*x)) {
    throw UsageError(what + " needs a relative value of 0 or more and below 1, not '" + v + "'");
  }
  return *x;
}

// A missing text leaves the defaults of UncertaintyOptions in place, so either option can be given
// without the other. The surface uncertainty is not handled here: parse_command_line adds it
// afterwards.
UncertaintyOptions uncertainty_options(const std::optional<std::string>& reflectance,
                                       const std::optional<std::string>& height) {
  UncertaintyOptions o;
  if (reflectance) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty pieces are kept: "0.02,,0.05" gives three parts, and the empty middle one is then
    // refused by real().
    for (;;) {
      const std::size_t comma = reflectance->find(',', start);
      // For the last part comma is npos, and npos - start is at least as long as what remains, so
      // substr takes the rest of the text.
      parts.push_back(reflectance->substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // The count has to be right before parts[0] to parts[2] are read below. A comma after the
    // third value makes a fourth, empty part and is caught here too.
    if (parts.size() != 3) {
      throw UsageError(
          "--reflectance-uncertainty needs three relative values, R466,R644,R212 "
          "(such as 0.02,0.02,0.02), not '" +
          *reflectance + "'");
    }
    for (std::size_t b = 0; b < 3; ++b) {
      o.relative[b] = relative(parts[b], "--reflectance-uncertainty");
    }
  }
  if (height) o.height_km = non_negative(*height, "--height-uncertainty");
  return o;
}

}  // namespace

CommandLine parse_command_line(std::span<const std::string_view> args) {
  // CLI11 does the splitting ("--name VALUE", "--name=VALUE", "--", short
  // flags); the values are checked here, so that each usage error keeps
  // its own message.  An option that takes a value is given once: a second
  // one is refused, rather than one of the two silently winning.
  CLI::App app{kProgramName};
  // Without arguments this removes CLI11's own help flag, which would end the parse with an
  // exception; -h is registered below as an ordinary flag.
  app.set_help_flag();
  // Arguments that match nothing are kept for app.remaining() and do not fail the parse, so that
  // the loop over them can word the message and see where "--" stood.
  app.allow_extras();
  bool help = false;
  bool version = false;
  std::optional<std::string> instrument;
  std::optional<std::string> data;
  std::optional<std::string> output;
  std::optional<std::string> threads;
  std::optional<std::string> explain;
  std::optional<std::string> format;
  std::optional<std::string> csv_numbers;
  std::optional<std::string> cloud_mask;
  bool uncertainty = false;
  std::optional<std::string> reflectance_uncertainty;
  std::optional<std::string> height_uncertainty;
  std::optional<std::string> surface_uncertainty;
  std::vector<std::string> inputs;
  CommandLine cl;
  // With TakeLast, CLI11 accepts a repeated option without an error of its own, while count()
  // still tells how often it was given; the loop over `single` turns that into our message.
  const auto last = CLI::MultiOptionPolicy::TakeLast;
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);
  app.add_flag("-q,--quiet", cl.options.quiet);
  const std::vector<const CLI::Option*> single{
      app.add_option("--instrument", instrument)->multi_option_policy(last),
      app.add_option("--data", data)->multi_option_policy(last),
      app.add_option("-o,--output", output)->multi_option_policy(last),
      app.add_option("--threads", threads)->multi_option_policy(last),
      app.add_option("--explain", explain)->multi_option_policy(last),
      app.add_option("--format", format)->multi_option_policy(last),
      app.add_option("--csv-numbers", csv_numbers)->multi_option_policy(last),
      app.add_option("--cloud-mask", cloud_mask)->multi_option_policy(last),
      app.add_option("--reflectance-uncertainty", reflectance_uncertainty)
          ->multi_option_policy(last),
      app.add_option("--height-uncertainty", height_uncertainty)->multi_option_policy(last),
      app.add_option("--surface-uncertainty", surface_uncertainty)->multi_option_policy(last),
  };
  app.add_flag("--uncertainty", uncertainty);
  app.add_flag("--trusted-input", cl.options.trusted_input);
  app.add_option("input", inputs);

  // CLI11 takes its arguments last first.  An empty inline value
  // ("--output=") is passed on as an empty value, which CLI11 would
  // otherwise take from the next argument.
  // Short options stand alone: "-ofile" or "-qh" is no option of ours.
  std::vector<std::string> reversed;
  // Set once a "--" is met that is not itself the value of an option in the list below; from then
  // on the arguments are passed on unchanged.
  bool dashes = false;
  bool value_next = false;
  for (const std::string_view a : args) {
    // Saved before value_next is worked out anew for this argument: in "-o -out.csv" the second
    // argument is a value and is spared the short-option test below.
    const bool is_value = value_next;
    value_next = !dashes && (a == "--instrument" || a == "--data" || a == "-o" || a == "--output" ||
                             a == "--threads" || a == "--cloud-mask" || a == "--csv-numbers" ||
                             a == "--reflectance-uncertainty" || a == "--height-uncertainty" ||
                             a == "--surface-uncertainty");
    dashes = dashes || (!is_value && a == "--");
    // A lone "-" and two-character flags such as "-q" are too short for this test; "-qh" is
    // stopped here, before CLI11 could split it into -q and -h.
    if (!dashes && !is_value && a.size() > 2 && a[0] == '-' && a[1] != '-') {
      throw UsageError("unknown option " + std::string(a));
    }
    // The first '=' has to be the last character: "--output=" is split in two, "--output=a=" is
    // left alone. The length above 3 asks for at least one character of name, so "--=" is not
    // split.
    if (!dashes && a.size() > 3 && a.starts_with("--") && a.find('=') == a.size() - 1) {
      reversed.emplace_back(a.substr(0, a.size() - 1));
      reversed.emplace_back();
    } else {
      reversed.emplace_back(a);
    }
  }
  // "--output=" followed by "x.csv" ends up as x.csv, an empty string, --output. Reading from the
  // back, CLI11 meets the name and then its empty value.
  std::reverse(reversed.begin(), reversed.end());
  try {
    // ArgumentMismatch derives from ParseError, so its handler has to stay first. Both become
    // UsageError, which leaves the caller one exception type for a bad command line.
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& e) {
    // An option without its value: the last argument, as it was spelled.
    const std::string what = e.what();
    throw UsageError((args.empty() ? what.substr(0, what.find(':')) : spelled(args.back())) +
                     " needs a value");
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  // This runs before help and version are looked at, so a doubled option is an error even beside
  // --help.
  for (const CLI::Option* o : single) {
    if (o->count() > 1) {
      throw UsageError(o->get_name() + " is given " + std::to_string(o->count()) +
                       " times; it takes one value");
    }
  }
  // Help wins when both flags are given, and neither looks at the values: "--help --threads x"
  // still asks for the help text.
  if (help) {
    cl.command = Command::help;
    return cl;
  }
  if (version) {
    cl.command = Command::version;
    return cl;
  }
  bool options_done = false;  // after "--", which CLI11 leaves among the extras
  for (const std::string& extra : app.remaining()) {
    // The first "--" is the separator; a second one is taken as an input name.
    if (extra == "--" && !options_done) {
      options_done = true;
    } else if (!options_done && extra.size() > 1 && extra.front() == '-') {
      // A lone "-" does not get here, because its size is 1: it is the name of standard input.
      throw UsageError("unknown option " + extra);
    } else {
      inputs.push_back(extra);
    }
  }

  // Without it, the run takes the instrument the input says (a granule's
  // attributes, an L1B file's products); CSV rows say none.
  if (instrument) {
    const std::optional<Instrument> inst = instrument_of_name(*instrument);
    if (!inst) {
      throw UsageError("unknown instrument '" + *instrument + "' (MODIS or VIIRS, in capitals)");
    }
    cl.options.instrument = *inst;
  }
  if (data) {
    if (data->empty()) throw UsageError("--data needs a directory");
    cl.options.data_dir = *data;
  }
  if (output) {
    if (output->empty()) {
      // The loop keeps the last spelling it finds, so "--output=" is reported as "--output needs a
      // file name"; -o is the starting value.
      std::string name = "-o";
      for (const std::string_view a : args) {
        if (a.starts_with("--output") || a == "-o") name = spelled(a);
      }
      throw UsageError(name + " needs a file name");
    }
    cl.options.output = *output;
  }
  if (threads) {
    const std::string& v = *threads;
    unsigned n = 0;
    // With an unsigned target, from_chars refuses a minus sign and reports a number that does not
    // fit, so nothing wraps around. "4x" then fails on the end pointer and "0" on n < 1.
    const auto res = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || res.ec != std::errc() || res.ptr != v.data() + v.size() || n < 1 || !valid_thread_count(n)) {
      throw UsageError("--threads needs a whole number from 1 to " + std::to_string(kMaxThreads) +
                       ", not '" + v + "'");
    }
    cl.options.threads = n;
  }
  if (explain) {
    if (explain->empty()) throw UsageError("--explain needs a row id");
    if (output && *output != "-") {
      throw UsageError("--explain writes its JSON to standard output: -o is not used with it");
    }
    if (format) throw UsageError("--explain writes JSON: --format is not used with it");
    cl.options.explain = *explain;
  }
  if (format) {
    // The writers of an output file: every row but the trace's.
    std::string names;
    bool known = false;
    // The accepted names and those in the message both come from the writer table, so a new row
    // needs no change here. The explain row is skipped because a trace is asked for with
    // --explain, which makes "--format explain" an unknown format.
    for (const pipeline::WriterSignature& w : pipeline::kWriterSignatures) {
      if (w.name == "explain") continue;
      known = known || w.name == *format;
      names += (names.empty() ? "" : " or ") + std::string(w.name);
    }
    if (!known) throw UsageError("unknown format '" + *format + "' (" + names + ")");
    cl.options.format = *format;
  }
  if (csv_numbers) {
    // "fixed" is accepted but needs no assignment: the field keeps the value it has in Options.
    if (*csv_numbers == "plain") {
      cl.options.csv_numbers = CsvNumbers::plain;
    } else if (*csv_numbers != "fixed") {
      throw UsageError("unknown --csv-numbers '" + *csv_numbers + "' (fixed or plain)");
    }
  }
  // Each of the three values implies the flag. With the bare flag both texts are missing, and
  // uncertainty_options returns its defaults.
  if (uncertainty || reflectance_uncertainty || height_uncertainty || surface_uncertainty) {
    cl.options.uncertainty = uncertainty_options(reflectance_uncertainty, height_uncertainty);
    if (surface_uncertainty) {
      // This has to follow the assignment above, which replaces the whole object and would wipe
      // the surface value.
      cl.options.uncertainty->surface_relative =
          relative(*surface_uncertainty, "--surface-uncertainty");
    }
  }
  // With --format the writer is already settled, so the name is free: "-o out.txt --format csv"
  // passes this test.
  if (!cl.options.explain && !format) {
    const std::string foreign = pipeline::foreign_extension(cl.options.output);
    if (!foreign.empty()) {
      throw UsageError("-o " + cl.options.output + ": no writer writes " + foreign +
                       " files; the outputs are " +
                       pipeline::writer_extensions(pipeline::kWriterSignatures) +
                       ", or any name with --format");
    }
  }
  // The explain, format and output fields are final by now; placed above them, this test would
  // judge the defaults.
  if (csv_numbers && (cl.options.explain || output_writer(cl.options).name != "csv")) {
    throw UsageError("--csv-numbers is for a CSV output");
  }
  if (!cl.options.explain && netcdf_output(cl.options) && cl.options.output == "-") {
    throw UsageError("NetCDF output needs a file name (-o FILE.nc)");
  }
  if (inputs.empty()) throw UsageError("no input file (use - for standard input)");
  for (const std::string& in : inputs) {
    if (in.empty()) throw UsageError("empty input file name");
  }
  if (cloud_mask) {
    if (cloud_mask->empty()) throw UsageError("--cloud-mask needs a file name");
    cl.options.cloud_mask = *cloud_mask;
  }
  // The empty list was refused above, so there is a first element. `input` holds that first name
  // and `inputs` the whole list, the first included.
  cl.options.input = inputs[0];
  cl.options.inputs = inputs;
  return cl;
}

}  // namespace aod::batch
