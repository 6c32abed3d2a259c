/*
 * Fills the full lookup tables from four fixed-column text files, one per band, and derives the
 * values computed from them. Each band is parsed on its own thread, model after model, in a single
 * forward pass, so the order of reads must match the order of lines exactly. The threads share one
 * LookupTables without locks because each writes only elements of its own band index, while the
 * axes, which every file repeats, go to a separate copy per band. Once all threads have ended, the
 * axes are merged and the normalised extinctions and logarithms are computed, which needs every
 * band in place.
 */
#include "tables/lut_reader.h"

#include <cmath>
#include <exception>
#include <thread>

namespace aod {

namespace {

using text::LineReader;
using text::note_if_truncated;
using text::read_fixed_real;
using text::read_fixed_reals;

// Layouts of the table lines (1-based first columns and widths).
//   view zenith axis    (5X,15F8.3)
//   azimuth axis        (5X,16F8.3)
//   optical properties  (6(5x,f9.4))
//   wavelength          (10x,F9.4,3(4x,f9.4))
//   solar zenith        (5x,f8.3,5x,f8.5,2(5x,e11.4))
//   transmission        (3X,15e11.5)
//   path reflectance    (16e11.5)
constexpr int kAxisCol(int k) { return 8 * k - 2; }
// Each field is 5 blanks and 9 characters, 14 in all: field 1 starts at column 6, field 2 at 20,
// and field 6 at 76, ending at 84, the length of the line.
constexpr int kPropCol(int k) { return 14 * k - 8; }
// Ten blanks and 9 characters, then steps of 4 + 9: 11, 24, 37, 50.
constexpr std::array<int, 4> kWavCols{11, 24, 37, 50};
// Three blanks come before the first value, so the columns are 4, 15, 26 and so on.
constexpr int kTransCol(int k) { return 11 * k - 7; }
constexpr int kPathCol(int k) { return 11 * k - 10; }

// Characters of the record of each kind of line, from the layouts above.
constexpr std::size_t kAxisLine = 5 + 15 * 8;
constexpr std::size_t kAzimuthLine = 5 + 16 * 8;
constexpr std::size_t kPropertiesLine = 6 * (5 + 9);
constexpr std::size_t kWavelengthLine = 10 + 9 + 3 * (4 + 9);
// 58 characters, with fields starting at columns 6, 19, 32 and 48, the numbers used in
// read_model_block.
constexpr std::size_t kSolarZenithLine = 5 + 8 + 5 + 8 + 2 * (5 + 11);
constexpr std::size_t kTransmissionLine = 3 + 15 * 11;
constexpr std::size_t kPathLine = 16 * 11;

}  // namespace

// Consumes one model's block and leaves the reader at the start of the next. A line read too many
// or too few would shift everything after it.
void read_model_block(LineReader& in, int iwav, int itab, LookupTables& t, Three& three,
                      std::vector<std::string>* warnings) {
  std::string_view line = in.read_line();
  note_if_truncated(in, line, kAxisLine, warnings);
  // Every block repeats the axes, so each model overwrites the values of the one before.
  for (int k = 1; k <= NLTHE; ++k) {
    three.the_nl(k) = read_fixed_real(in, line, kAxisCol(k), 8, 3);
  }
  line = in.read_line();
  note_if_truncated(in, line, kAzimuthLine, warnings);
  for (int k = 1; k <= NLPHI; ++k) {
    three.phi_nl(k) = read_fixed_real(in, line, kAxisCol(k), 8, 3);
  }

  for (int itau = 1; itau <= NLTAU; ++itau) {
    in.skip();
    line = in.read_line();
    note_if_truncated(in, line, kPropertiesLine, warnings);
    t.ssa_nl0(itau, iwav, itab) = read_fixed_real(in, line, kPropCol(1), 9, 4);
    t.qext_nl0(itau, iwav, itab) = read_fixed_real(in, line, kPropCol(2), 9, 4);
    t.bext_nl0(itau, iwav, itab) = read_fixed_real(in, line, kPropCol(3), 9, 4);
    t.vext_nl0(itau, iwav, itab) = read_fixed_real(in, line, kPropCol(4), 9, 4);
    t.mext_nl0(itau, iwav, itab) = read_fixed_real(in, line, kPropCol(5), 9, 4);
    t.masscoef_nl0(itau, iwav, itab) = read_fixed_real(in, line, kPropCol(6), 9, 4);

    line = in.read_line();
    note_if_truncated(in, line, kWavelengthLine, warnings);
    // The wavelength and the Rayleigh and gas depths have no model or depth index: each node
    // overwrites them and the last one read stays.
    three.wav_nl(iwav) = read_fixed_real(in, line, kWavCols[0], 9, 4);
    t.opth_nl0(itau, iwav, itab) = read_fixed_real(in, line, kWavCols[1], 9, 4);
    t.rod(iwav) = read_fixed_real(in, line, kWavCols[2], 9, 4);
    t.god(iwav) = read_fixed_real(in, line, kWavCols[3], 9, 4);

    for (int ithet0 = 1; ithet0 <= NLTHET0; ++ithet0) {
      line = in.read_line();
      note_if_truncated(in, line, kSolarZenithLine, warnings);
      three.thet0_nl(ithet0) = read_fixed_real(in, line, 6, 8, 3);
      three.mu0_nl(ithet0) = read_fixed_real(in, line, 19, 8, 5);
      t.sbar_nl0(ithet0, itau, iwav, itab) = read_fixed_real(in, line, 32, 11, 4);
      t.fd_nl0(ithet0, itau, iwav, itab) = read_fixed_real(in, line, 48, 11, 4);

      line = in.read_line();
      note_if_truncated(in, line, kTransmissionLine, warnings);
      // The view zenith is the first index of t_nl0, so the 15 values of the line go straight into
      // consecutive elements. The path reflectances below do the same along azimuth.
      read_fixed_reals(in, line, kTransCol(1), 11, 5, NLTHE,
                       t.t_nl0.at(1, ithet0, itau, iwav, itab));
      in.skip();
      for (int ithe = 1; ithe <= NLTHE; ++ithe) {
        line = in.read_line();
        note_if_truncated(in, line, kPathLine, warnings);
        read_fixed_reals(in, line, kPathCol(1), 11, 5, NLPHI,
                         t.int_nl0.at(1, ithe, ithet0, itau, iwav, itab));
      }
    }
  }

  // The first optical depth node carries no aerosol of its own: its
  // extinction and mass properties are those of the second node.
  for (auto* x : {&t.qext_nl0, &t.bext_nl0, &t.vext_nl0, &t.mext_nl0, &t.masscoef_nl0}) {
    (*x)(1, iwav, itab) = (*x)(2, iwav, itab);
  }
}

// The models follow each other in the file in the order of `itab`, with nothing read between the
// blocks.
void read_band_table(LineReader& in, int iwav, LookupTables& tables, Three& axes,
                     std::vector<std::string>* warnings) {
  for (int itab = 1; itab <= NLTABLE; ++itab) {
    read_model_block(in, iwav, itab, tables, axes, warnings);
  }
}

void finish_band_tables(const std::array<Three, NLWAV>& band_axes, LookupTables& tables,
                        Three& three) {
  // The last band's axes are the ones that reading the files in turn into one Three would have
  // left.
  const Three& last = band_axes[NLWAV - 1];
  three.the_nl = last.the_nl;
  three.phi_nl = last.phi_nl;
  three.thet0_nl = last.thet0_nl;
  three.mu0_nl = last.mu0_nl;
  for (int iwav = 1; iwav <= NLWAV; ++iwav) {
    // A band's copy holds only its own wavelength, so each is taken from a different copy.
    three.wav_nl(iwav) = band_axes[static_cast<std::size_t>(iwav - 1)].wav_nl(iwav);
  }

  for (int itab = 1; itab <= NLTABLE; ++itab) {
    for (int itau = 1; itau <= NLTAU; ++itau) {
      for (int iwav = 1; iwav <= NLWAV; ++iwav) {
        // Band 2, 0.55 um, is the reference: extinctions of 1.5 and 1.0 give 1.5. Node 1 was
        // filled from node 2 in read_model_block, so both nodes have the same ratio.
        tables.extnorm_nl0(itau, iwav, itab) =
            tables.qext_nl0(itau, iwav, itab) / tables.qext_nl0(itau, 2, itab);
        const float opth = tables.opth_nl0(itau, iwav, itab);
        // A depth of 0 stays 0 instead of becoming minus infinity; 0.25 becomes about -1.386.
        tables.log_opth_nl0(itau, iwav, itab) = opth > 0.0f ? logf(opth) : opth;
      }
    }
  }
}

// Every reader must be non-null and distinct, since each thread advances its own.
void rnlookup(std::array<LineReader*, NLWAV> bands, LookupTables& tables, Three& three) {
  // The four files are independent except for the axes: parse each band on
  // its own thread into its own copy of the axes.  A failure is reported
  // for the lowest failing band, as a sequential pass would.
  std::array<Three, NLWAV> axes{};
  std::array<std::exception_ptr, NLWAV> errors{};
  const auto read_band = [&](int iwav) {
    const auto b = static_cast<std::size_t>(iwav - 1);
    try {
      read_band_table(*bands[b], iwav, tables, axes[b]);
    } catch (...) {
      // An exception that left a thread's function would end the program, so it is kept in the
      // band's own slot and rethrown after the join.
      errors[b] = std::current_exception();
    }
  };
  {
    // The jthreads join at the end of this scope, so `errors` and `axes` are not read until all
    // bands are done. Band 1 runs on the calling thread.
    std::array<std::jthread, NLWAV - 1> workers;
    for (int iwav = 2; iwav <= NLWAV; ++iwav) {
      workers[static_cast<std::size_t>(iwav - 2)] = std::jthread(read_band, iwav);
    }
    read_band(1);
  }
  // Ascending band order makes the lowest failure the one reported; the derived tables are then
  // not computed.
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  finish_band_tables(axes, tables, three);
}

}  // namespace aod
