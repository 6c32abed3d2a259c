// Table file reader, model extraction, seasonal aerosol-type map and urban
// percentage grid.
#include "driver/text/text_records.h"
#include "tables/aerosol_map.h"
#include "tables/lut.h"
#include "tables/lut_reader.h"
#include "tables/urban_grid.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace aod {
namespace {

// ------------------------------------------------------------ band files
//
// A generated band file whose every field encodes the indices of its
// target, so that a value read into the wrong place, or a line consumed
// out of turn, shows up as a wrong number.

std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// The float that a field written with `format` holds.
float as_read(const char* format, double v) { return std::strtof(fmt(format, v).c_str(), nullptr); }

// Formats of the generated fields.
constexpr const char* kAxisFmt = "%8.3f";
// Property codes such as 2345.0000 fill all nine columns, so neighbouring numbers are kept apart
// by the labels or by column position, not by blanks.
constexpr const char* kPropFmt = "%9.4f";
constexpr const char* kWavFmt = "%9.4f";
constexpr const char* kThet0Fmt = "%8.3f";
constexpr const char* kMu0Fmt = "%8.5f";
// Five significant digits hold the codes of sbar_value exactly: the largest, for solar zenith 11,
// node 7, band 4 and model 5, is 54711. The negated code takes the eleventh column for its sign.
constexpr const char* kSbarFmt = "%11.4E";
// The smallest code, 1110101.000, already takes eleven characters, so the numbers of a T line
// touch and can be split by column only.
constexpr const char* kTransFmt = "%11.3f";  // fills the whole field
// Six significant digits keep whole-number codes below a million exact. A positive value takes all
// eleven columns, so these fields touch as well.
constexpr const char* kPathFmt = "%11.5E";

// View zenith codes stay below 20 within their hundred and azimuth codes start at 21, so a mix-up
// of the two axis lines cannot go unseen.
double the_value(int k, int iwav, int itab) { return 1000 * iwav + 100 * itab + k; }
double phi_value(int k, int iwav, int itab) { return 1000 * iwav + 100 * itab + 20 + k; }
// Field f = 1..6: ssa, qext, bext, vext, mext, masscoef.
double prop_value(int f, int itau, int iwav, int itab) {
  // The digits spell the indices: field 2, node 3, band 4, model 5 gives 2345.
  return 1000 * f + 100 * itau + 10 * iwav + itab;
}
double wav_value(int itau, int iwav, int itab) {
  return 0.4 + 0.1 * iwav + 0.01 * itab + 0.001 * itau;
}
double opth_value(int itau, int iwav, int itab) { return 10 * iwav + itab + 0.1 * itau; }
double rod_value(int itau, int iwav, int itab) { return 0.1 * iwav + 0.01 * itab + 0.001 * itau; }
double god_value(int itau, int iwav, int itab) {
  // The four decimals of the format are just enough for the node digit: node 7, band 4, model 5
  // gives 0.0457.
  return 0.01 * iwav + 0.001 * itab + 0.0001 * itau;
}
double thet0_value(int ithet0, int itau, int iwav, int itab) {
  // Node, model and band sit in the three decimals: solar zenith 11 at node 7, model 5, band 4
  // gives 55.754.
  return 5 * ithet0 + 0.1 * itau + 0.01 * itab + 0.001 * iwav;
}
double mu0_value(int ithet0, int itau, int iwav, int itab) {
  return 0.01 * ithet0 + 0.001 * itau + 0.0001 * itab + 0.00001 * iwav;
}
double sbar_value(int ithet0, int itau, int iwav, int itab) {
  return 10000 * itab + 1000 * iwav + 100 * itau + ithet0;
}
double fd_value(int ithet0, int itau, int iwav, int itab) {
  // The opposite sign separates FD from SBAR, which stands on the same line with the same digits.
  return -sbar_value(ithet0, itau, iwav, itab);
}
double t_value(int k, int ithet0, int itau, int iwav, int itab) {
  return 1e6 * itab + 1e5 * iwav + 1e4 * itau + 100 * ithet0 + k;
}
// 1 + the storage offset of int_nl0(k, ithe, ithet0, itau, iwav, itab).
double int_value(int k, int ithe, int ithet0, int itau, int iwav, int itab) {
  // The added 1 keeps 0 free as the mark of an element that no field filled. The azimuth index k
  // varies fastest and the model slowest, and the last element's code equals the size of the
  // array.
  return 1 + (k - 1) +
         NLPHI * ((ithe - 1) +
                  NLTHE * ((ithet0 - 1) +
                           NLTHET0 * ((itau - 1) + NLTAU * ((iwav - 1) + NLWAV * (itab - 1)))));
}

// Indices of one path reflectance line, counted from 1. The band is not among them, because
// options are given for one band's file at a time.
struct PathLine {
  int itab, itau, ithet0, ithe;
};

// Departures from a regular band file. The defaults give a complete file with blank axis labels.
struct BandFileOptions {
  std::string axis_label = "     ";  // first five columns of the view zenith axis line
  bool cut = false;                  // cut one path line after twelve fields
  PathLine cut_at{};
  bool drop_last_line = false;
  bool trailing_garbage = false;
};

// A model has two axis lines; each node adds a header, a property and a wavelength line; each
// solar zenith adds three lines and then one for each view zenith. With 5 models, 7 nodes, 11
// solar and 15 view zeniths this is 5 * (2 + 7 * (3 + 11 * 18)) = 7045.
constexpr int kLinesPerFile = NLTABLE * (2 + NLTAU * (3 + NLTHET0 * (3 + NLTHE)));

// Writes the blocks in reading order: model, then node, then solar zenith, then view zenith.
// Column positions matter, so labels and formats must keep their widths if this text is changed.
std::string band_file(int iwav, const BandFileOptions& opt = {}) {
  std::string s;
  for (int itab = 1; itab <= NLTABLE; ++itab) {
    s += opt.axis_label;
    for (int k = 1; k <= NLTHE; ++k) s += fmt(kAxisFmt, the_value(k, iwav, itab));
    s += "\nPHI: ";
    for (int k = 1; k <= NLPHI; ++k) s += fmt(kAxisFmt, phi_value(k, iwav, itab));
    s += '\n';
    for (int itau = 1; itau <= NLTAU; ++itau) {
      s += " 1.0000E+00 2.0000E+00 tau block header\n";
      static const char* kPropLabels[6] = {" SSA=", "QEXT=", "BEXT=", "VEXT=", "MEXT=", "MASS="};
      for (int f = 1; f <= 6; ++f)
        s += kPropLabels[f - 1] + fmt(kPropFmt, prop_value(f, itau, iwav, itab));
      s += '\n';
      s += "WAVE/TAU: " + fmt(kWavFmt, wav_value(itau, iwav, itab)) +
           "TAU=" + fmt(kWavFmt, opth_value(itau, iwav, itab)) +
           "ROD=" + fmt(kWavFmt, rod_value(itau, iwav, itab)) +
           "GOD=" + fmt(kWavFmt, god_value(itau, iwav, itab)) + '\n';
      for (int ithet0 = 1; ithet0 <= NLTHET0; ++ithet0) {
        s += "THET0" + fmt(kThet0Fmt, thet0_value(ithet0, itau, iwav, itab)) +
             " MU0=" + fmt(kMu0Fmt, mu0_value(ithet0, itau, iwav, itab)) + " SBAR" +
             fmt(kSbarFmt, sbar_value(ithet0, itau, iwav, itab)) +
             " FD= " + fmt(kSbarFmt, fd_value(ithet0, itau, iwav, itab)) + '\n';
        s += "T: ";
        for (int k = 1; k <= NLTHE; ++k) s += fmt(kTransFmt, t_value(k, ithet0, itau, iwav, itab));
        s += "\n\n";  // the skipped line of a solar zenith block, here empty
        for (int ithe = 1; ithe <= NLTHE; ++ithe) {
          // Only one line of the file can match all four indices, so a cut leaves the number of
          // lines unchanged.
          const bool cut = opt.cut && opt.cut_at.itab == itab && opt.cut_at.itau == itau &&
                           opt.cut_at.ithet0 == ithet0 && opt.cut_at.ithe == ithe;
          for (int k = 1; k <= (cut ? 12 : NLPHI); ++k) {
            s += fmt(kPathFmt, int_value(k, ithe, ithet0, itau, iwav, itab));
          }
          s += '\n';
        }
      }
    }
  }
  if (opt.drop_last_line) {
    // The final newline goes first, so that rfind meets the newline before the last line;
    // everything after that one is erased and the text still ends in a newline.
    s.pop_back();
    s.erase(s.rfind('\n') + 1);
  }
  // Not a number in any layout, so a reader that went on past the last block would have to trip
  // over it or count one line too many.
  if (opt.trailing_garbage) s += "this line lies after the last block: x.y.z\n";
  return s;
}

// In band order: index b names the file of band b + 1.
constexpr std::array<const char*, NLWAV> kBandNames{"lookup_land_w0466.v4", "lookup_land_w0554.v4",
                                                    "lookup_land_w0645.v4", "lookup_land_w2113.v4"};

// What one call of rnlookup leaves behind: the tables, the shared axes, and how far each band's
// reader went. The tables are held by pointer, so returning this object does not copy them.
struct ReadTables {
  std::unique_ptr<LookupTables> t = std::make_unique<LookupTables>();
  Three three{};
  std::array<int, NLWAV> lines_read{};
};

// Element b of the options shapes the file of band b + 1. An InputError from the reading passes
// through to the caller.
ReadTables read_bands(const std::array<BandFileOptions, NLWAV>& opts) {
  std::vector<text::LineReader> readers;
  for (int b = 0; b < NLWAV; ++b) {
    readers.emplace_back(kBandNames[static_cast<std::size_t>(b)],
                         band_file(b + 1, opts[static_cast<std::size_t>(b)]));
  }
  ReadTables r;
  // The addresses are taken only now that all four readers are in place, since a growing vector
  // may move its elements.
  rnlookup({&readers[0], &readers[1], &readers[2], &readers[3]}, *r.t, r.three);
  // rnlookup has advanced the readers themselves, so their line numbers tell how much of each text
  // was consumed.
  for (std::size_t b = 0; b < NLWAV; ++b) r.lines_read[b] = readers[b].line_number();
  return r;
}

// Reads the four band files once for the whole suite, since they hold thousands of lines each. The
// tests share the result and must not change it. Each irregularity sits in a different band:
// trailing text in band 1, a cut line in band 3, axis labels in band 4.
class TableReader : public ::testing::Test {
 protected:
  // Model 2, node 4, solar zenith 6, view zenith 9. It lies inside its block, so a further path
  // line follows that can show whether the reader kept in step.
  static constexpr PathLine kCut{2, 4, 6, 9};

  static void SetUpTestSuite() {
    std::array<BandFileOptions, NLWAV> opts{};
    opts[0].trailing_garbage = true;
    opts[2].cut = true;
    opts[2].cut_at = kCut;
    // The label is five characters wide, as the blanks it replaces, and holds a digit that a
    // reader not skipping those columns could take for part of a number.
    opts[3].axis_label = "VZA5:";  // on the axis lines whose values are kept
    read_ = new ReadTables(read_bands(opts));
  }
  static void TearDownTestSuite() {
    delete read_;
    read_ = nullptr;
  }
  static const LookupTables& t() { return *read_->t; }
  static const Three& three() { return read_->three; }

  static ReadTables* read_;
};
ReadTables* TableReader::read_ = nullptr;

TEST_F(TableReader, ReadsEachFileToItsLastBlockLine) {
  // Band 1 ends in a line of garbage; an equal count shows that it was left unread, and in band 3
  // that the cut line counted as one line.
  for (int b = 0; b < NLWAV; ++b) {
    EXPECT_EQ(read_->lines_read[static_cast<std::size_t>(b)], kLinesPerFile) << "band " << b + 1;
  }
  // Pins the total itself, so that a changed table dimension shows here and not only in a formula
  // that follows it.
  EXPECT_EQ(kLinesPerFile, 7045);
}

TEST_F(TableReader, PathReflectanceAndTransmissionLinesFillTheirArrays) {
  // Mismatches are counted over the whole table but only the first is described, since one shifted
  // line would otherwise print thousands of messages.
  int bad_int = 0;
  int bad_t = 0;
  for (int itab = 1; itab <= NLTABLE; ++itab)
    for (int iwav = 1; iwav <= NLWAV; ++iwav)
      for (int itau = 1; itau <= NLTAU; ++itau)
        for (int ithet0 = 1; ithet0 <= NLTHET0; ++ithet0)
          for (int ithe = 1; ithe <= NLTHE; ++ithe) {
            // The fixture cut this line in band 3 only.
            const bool cut = iwav == 3 && itab == kCut.itab && itau == kCut.itau &&
                             ithet0 == kCut.ithet0 && ithe == kCut.ithe;
            for (int k = 1; k <= NLPHI; ++k) {
              const float want =
                  (cut && k > 12) ? 0.0f
                                  : as_read(kPathFmt, int_value(k, ithe, ithet0, itau, iwav, itab));
              // The counter is advanced only on a mismatch, because && skips its right side when
              // the values agree. Exact comparison works because the expected value is parsed from
              // the same text that the file holds.
              if (t().int_nl0(k, ithe, ithet0, itau, iwav, itab) != want && bad_int++ == 0) {
                ADD_FAILURE() << "int_nl0(" << k << "," << ithe << "," << ithet0 << "," << itau
                              << "," << iwav << "," << itab
                              << ") = " << t().int_nl0(k, ithe, ithet0, itau, iwav, itab)
                              << ", want " << want;
              }
            }
            // A T line holds one value for each view zenith and none by azimuth, so it is checked
            // once per ithe, outside the azimuth loop.
            const float want_t = as_read(kTransFmt, t_value(ithe, ithet0, itau, iwav, itab));
            if (t().t_nl0(ithe, ithet0, itau, iwav, itab) != want_t && bad_t++ == 0) {
              ADD_FAILURE() << "t_nl0(" << ithe << "," << ithet0 << "," << itau << "," << iwav
                            << "," << itab << ") = " << t().t_nl0(ithe, ithet0, itau, iwav, itab)
                            << ", want " << want_t;
            }
          }
  EXPECT_EQ(bad_int, 0);
  EXPECT_EQ(bad_t, 0);
}

TEST_F(TableReader, PathLineCutAfterTwelveFieldsReadsZeroBeyond) {
  const PathLine c = kCut;
  // The twelfth field is the last one written, so it must still be read in full.
  EXPECT_EQ(t().int_nl0(12, c.ithe, c.ithet0, c.itau, 3, c.itab),
            as_read(kPathFmt, int_value(12, c.ithe, c.ithet0, c.itau, 3, c.itab)));
  for (int k = 13; k <= NLPHI; ++k) {
    EXPECT_EQ(t().int_nl0(k, c.ithe, c.ithet0, c.itau, 3, c.itab), 0.0f) << "k " << k;
  }
  // The next line is read in full: the cut line did not shift the layout.
  EXPECT_EQ(t().int_nl0(16, c.ithe + 1, c.ithet0, c.itau, 3, c.itab),
            as_read(kPathFmt, int_value(16, c.ithe + 1, c.ithet0, c.itau, 3, c.itab)));
}

TEST_F(TableReader, SolarZenithLinesFillSbarAndFd) {
  // Each row is solar zenith, node, band, model. The first two are the first and the last element
  // of the arrays, the others lie between.
  const int cases[][4] = {{1, 1, 1, 1}, {11, 7, 4, 5}, {6, 3, 2, 4}, {2, 5, 3, 1}};
  for (const auto& c : cases) {
    const int ithet0 = c[0], itau = c[1], iwav = c[2], itab = c[3];
    EXPECT_EQ(t().sbar_nl0(ithet0, itau, iwav, itab),
              as_read(kSbarFmt, sbar_value(ithet0, itau, iwav, itab)));
    EXPECT_EQ(t().fd_nl0(ithet0, itau, iwav, itab),
              as_read(kSbarFmt, fd_value(ithet0, itau, iwav, itab)));
  }
}

TEST_F(TableReader, OpticalPropertyAndWavelengthLinesFillTheirArrays) {
  // Node, band, model. The nodes start at 2 because at node 1 five of the six properties do not
  // keep the values of their own line.
  const int cases[][3] = {{3, 1, 1}, {7, 4, 5}, {5, 2, 3}, {2, 3, 4}};
  for (const auto& c : cases) {
    const int itau = c[0], iwav = c[1], itab = c[2];
    SCOPED_TRACE(testing::Message() << "itau " << itau << " iwav " << iwav << " itab " << itab);
    EXPECT_EQ(t().ssa_nl0(itau, iwav, itab), as_read(kPropFmt, prop_value(1, itau, iwav, itab)));
    EXPECT_EQ(t().qext_nl0(itau, iwav, itab), as_read(kPropFmt, prop_value(2, itau, iwav, itab)));
    EXPECT_EQ(t().bext_nl0(itau, iwav, itab), as_read(kPropFmt, prop_value(3, itau, iwav, itab)));
    EXPECT_EQ(t().vext_nl0(itau, iwav, itab), as_read(kPropFmt, prop_value(4, itau, iwav, itab)));
    EXPECT_EQ(t().mext_nl0(itau, iwav, itab), as_read(kPropFmt, prop_value(5, itau, iwav, itab)));
    EXPECT_EQ(t().masscoef_nl0(itau, iwav, itab),
              as_read(kPropFmt, prop_value(6, itau, iwav, itab)));
    EXPECT_EQ(t().opth_nl0(itau, iwav, itab), as_read(kWavFmt, opth_value(itau, iwav, itab)));
  }
}

TEST_F(TableReader, NodeOneTakesNodeTwoExtinctionAndMassButKeepsSsaAndDepth) {
  for (int itab = 1; itab <= NLTABLE; ++itab) {
    for (int iwav = 1; iwav <= NLWAV; ++iwav) {
      SCOPED_TRACE(testing::Message() << "iwav " << iwav << " itab " << itab);
      // The value in the file for property f at node 2. For band 3, model 4, qext at node 1 must
      // thus be 2234 and not the 2134 of its own line.
      const auto node2 = [&](int f) { return as_read(kPropFmt, prop_value(f, 2, iwav, itab)); };
      EXPECT_EQ(t().qext_nl0(1, iwav, itab), node2(2));
      EXPECT_EQ(t().bext_nl0(1, iwav, itab), node2(3));
      EXPECT_EQ(t().vext_nl0(1, iwav, itab), node2(4));
      EXPECT_EQ(t().mext_nl0(1, iwav, itab), node2(5));
      EXPECT_EQ(t().masscoef_nl0(1, iwav, itab), node2(6));
      // Single scattering albedo and optical depth are left as read: for band 3, model 4 the
      // albedo at node 1 stays 1134.
      EXPECT_EQ(t().ssa_nl0(1, iwav, itab), as_read(kPropFmt, prop_value(1, 1, iwav, itab)));
      EXPECT_EQ(t().opth_nl0(1, iwav, itab), as_read(kWavFmt, opth_value(1, iwav, itab)));
    }
  }
}

TEST_F(TableReader, NormalisedExtinctionIsTheRatioToBandTwo) {
  for (int itab = 1; itab <= NLTABLE; ++itab) {
    for (int itau = 1; itau <= NLTAU; ++itau) {
      // A value divided by itself is exactly 1, so no tolerance is needed.
      EXPECT_EQ(t().extnorm_nl0(itau, 2, itab), 1.0f);
      for (int iwav = 1; iwav <= NLWAV; ++iwav) {
        // The ratio must be formed after node 1 has taken node 2's extinction: for band 4, model 1
        // it is 2241 / 2221 at node 1, where the node's own lines would give 2141 / 2121.
        const int node = itau == 1 ? 2 : itau;  // node 1 carries node 2's qext
        const float want = as_read(kPropFmt, prop_value(2, node, iwav, itab)) /
                           as_read(kPropFmt, prop_value(2, node, 2, itab));
        EXPECT_EQ(t().extnorm_nl0(itau, iwav, itab), want)
            << "itau " << itau << " iwav " << iwav << " itab " << itab;
      }
      // Stated directly between two table elements, so it holds without the expected-value
      // functions.
      EXPECT_EQ(t().extnorm_nl0(1, 4, itab), t().extnorm_nl0(2, 4, itab));
    }
  }
}

TEST_F(TableReader, SharedAxesKeepTheLastValuesRead) {
  // Angle axes: band 4, model 5 (whose view zenith lines carry a label in
  // their ignored first five columns).
  for (int k = 1; k <= NLTHE; ++k)
    EXPECT_EQ(three().the_nl(k), as_read(kAxisFmt, the_value(k, 4, 5)));
  // The azimuth codes of that block run from 4521 upwards, so a value from an earlier band or
  // model would differ in its thousands or hundreds.
  for (int k = 1; k <= NLPHI; ++k)
    EXPECT_EQ(three().phi_nl(k), as_read(kAxisFmt, phi_value(k, 4, 5)));
  // Solar zenith and its cosine: band 4, model 5, node 7.
  for (int i = 1; i <= NLTHET0; ++i) {
    // The axis arrays have no node, band or model index, so each block overwrites them. The last
    // block leaves 5 * i + 0.754, its decimals being node 7, model 5, band 4.
    EXPECT_EQ(three().thet0_nl(i), as_read(kThet0Fmt, thet0_value(i, 7, 4, 5))) << i;
    EXPECT_EQ(three().mu0_nl(i), as_read(kMu0Fmt, mu0_value(i, 7, 4, 5))) << i;
  }
  // Per-band values: model 5, node 7 of the band's own file.
  for (int iwav = 1; iwav <= NLWAV; ++iwav) {
    // These have a place for each band, so a later band does not overwrite them, while later
    // models and nodes do: band 1 ends at 0.557, its code for model 5 and node 7.
    EXPECT_EQ(three().wav_nl(iwav), as_read(kWavFmt, wav_value(7, iwav, 5))) << iwav;
    EXPECT_EQ(t().rod(iwav), as_read(kWavFmt, rod_value(7, iwav, 5))) << iwav;
    EXPECT_EQ(t().god(iwav), as_read(kWavFmt, god_value(7, iwav, 5))) << iwav;
  }
}

TEST(TableReaderFailure, FileOneLineShortNamesTheFile) {
  // The band files are read in band order: of two short files, the first
  // one is named.
  const struct {
    // Band numbers from 1, so 3 shortens the file at index 2.
    std::vector<int> short_bands;
    const char* named;
  } cases[] = {{{3}, "lookup_land_w0645.v4"}, {{2, 4}, "lookup_land_w0554.v4"}};
  for (const auto& c : cases) {
    std::array<BandFileOptions, NLWAV> opts{};
    for (int b : c.short_bands) opts[static_cast<std::size_t>(b - 1)].drop_last_line = true;
    try {
      (void)read_bands(opts);
      // Reached only if the reading returned normally; an exception of another type leaves the
      // test and fails it too.
      ADD_FAILURE() << "a short band file was accepted";
    } catch (const text::InputError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(c.named), std::string::npos) << msg;
      // With bands 2 and 4 both short, a message that listed both names would pass the check above
      // but not this one.
      for (const char* other : kBandNames) {
        if (std::string(other) != c.named) {
          EXPECT_EQ(msg.find(other), std::string::npos) << msg;
        }
      }
    }
  }
}

// ------------------------------------------------------- model extraction

// Every element distinct, and the model index recoverable from each.
std::unique_ptr<LookupTables> coded_tables() {
  // Values are derived from storage offsets, and the fractions .25, .5 and .75 set FD, T and SBAR
  // apart, so a copy from the wrong array shows as well as one from the wrong model.
  auto t = std::make_unique<LookupTables>();
  for (std::size_t k = 0; k < t->int_nl0.size(); ++k)
    t->int_nl0.data()[k] = static_cast<float>(k + 1);
  for (std::size_t k = 0; k < t->fd_nl0.size(); ++k)
    t->fd_nl0.data()[k] = static_cast<float>(k) + 0.25f;
  for (std::size_t k = 0; k < t->t_nl0.size(); ++k)
    t->t_nl0.data()[k] = static_cast<float>(k) + 0.5f;
  for (std::size_t k = 0; k < t->sbar_nl0.size(); ++k)
    t->sbar_nl0.data()[k] = static_cast<float>(k) + 0.75f;
  // One loop fills three arrays, which relies on their having the same size. At equal offsets k *
  // 0.5, 2k + 1 and 4k + 3 never coincide.
  for (std::size_t k = 0; k < t->opth_nl0.size(); ++k) {
    t->opth_nl0.data()[k] = static_cast<float>(k) * 0.5f;
    t->masscoef_nl0.data()[k] = static_cast<float>(k) * 2.0f + 1.0f;
    t->extnorm_nl0.data()[k] = static_cast<float>(k) * 4.0f + 3.0f;
  }
  return t;
}

// Whether slot `s` of `sub` holds model `m` of `t`, element by element.
::testing::AssertionResult slot_holds(const TableSubset& sub, int s, const LookupTables& t, int m) {
  // Stops at the first difference, going from the small per-node arrays down to the path
  // reflectances. Slot and model both count from 1.
  for (int iwav = 1; iwav <= NLWAV; ++iwav)
    for (int itau = 1; itau <= NLTAU; ++itau) {
      if (sub.opth_nl(itau, iwav, s) != t.opth_nl0(itau, iwav, m) ||
          sub.masscoef_nl(itau, iwav, s) != t.masscoef_nl0(itau, iwav, m) ||
          sub.extnorm_nl(itau, iwav, s) != t.extnorm_nl0(itau, iwav, m)) {
        return ::testing::AssertionFailure() << "per-node arrays differ at " << itau << "," << iwav;
      }
      for (int ithet0 = 1; ithet0 <= NLTHET0; ++ithet0) {
        if (sub.fd_nl1(ithet0, itau, iwav, s) != t.fd_nl0(ithet0, itau, iwav, m) ||
            sub.sbar_nl1(ithet0, itau, iwav, s) != t.sbar_nl0(ithet0, itau, iwav, m)) {
          return ::testing::AssertionFailure() << "fd/sbar differ";
        }
        for (int ithe = 1; ithe <= NLTHE; ++ithe) {
          if (sub.t_nl1(ithe, ithet0, itau, iwav, s) != t.t_nl0(ithe, ithet0, itau, iwav, m)) {
            return ::testing::AssertionFailure() << "t differs";
          }
          for (int iphi = 1; iphi <= NLPHI; ++iphi) {
            if (sub.int_nl1(iphi, ithe, ithet0, itau, iwav, s) !=
                t.int_nl0(iphi, ithe, ithet0, itau, iwav, m)) {
              return ::testing::AssertionFailure() << "int differs";
            }
          }
        }
      }
    }
  return ::testing::AssertionSuccess();
}

TEST(SelectNlookup, SlotsAreFilledIndependently) {
  const auto t = coded_tables();
  TableSubset sub;
  // Models 3 and 5 go to slots 1 and 2, so neither slot number equals its model number and a swap
  // of the two arguments is noticed.
  select_nlookup(*t, 1, sub, 3);
  select_nlookup(*t, 2, sub, 5);
  EXPECT_TRUE(slot_holds(sub, 1, *t, 3));
  EXPECT_TRUE(slot_holds(sub, 2, *t, 5));
  // A check apart from slot_holds: int_nl0 is coded as offset + 1, so the very last element, that
  // of model 5, equals the array's size.
  EXPECT_EQ(sub.int_nl1(NLPHI, NLTHE, NLTHET0, NLTAU, NLWAV, 2),
            static_cast<float>(t->int_nl0.size()));

  select_nlookup(*t, 2, sub, 1);  // refilling slot 2 leaves slot 1 alone
  EXPECT_TRUE(slot_holds(sub, 1, *t, 3));
  EXPECT_TRUE(slot_holds(sub, 2, *t, 1));
  select_nlookup(*t, 1, sub, 4);  // and the reverse
  EXPECT_TRUE(slot_holds(sub, 1, *t, 4));
  EXPECT_TRUE(slot_holds(sub, 2, *t, 1));
}

TEST(SelectNlookup, SameModelInBothSlotsGivesIdenticalSlots) {
  const auto t = coded_tables();
  TableSubset sub;
  // A model may be selected twice, and filling one slot from it must leave it whole for the other.
  select_nlookup(*t, 1, sub, 1);
  select_nlookup(*t, 2, sub, 1);
  EXPECT_TRUE(slot_holds(sub, 1, *t, 1));
  EXPECT_TRUE(slot_holds(sub, 2, *t, 1));
}

// ---------------------------------------------------- aerosol-type map

int map_digit(int k, int j, int s) { return (k + 2 * j + 3 * s) % 10; }

// Column k stands at character 2k - 2 with one separator between digits, so a row of 360 columns
// is 719 characters long. A step of one column, row or season changes the digit by 1, 2 or 3,
// which exposes a shift.
std::string map_row(int j, int s, char sep) {
  std::string row;
  for (int k = 1; k <= kMapColumns; ++k) {
    if (k > 1) row += sep;
    row += static_cast<char>('0' + map_digit(k, j, s));
  }
  return row;
}

// Four seasons of a label line (holding digits) and 180 rows; `rows`
// replaces chosen rows (season, row) by the given text.
std::string map_file(const std::map<std::pair<int, int>, std::string>& rows = {},
                     int drop_lines = 0) {
  // Each season takes 181 lines, its label and 180 rows, so the whole file has 724. A replaced row
  // remains one line, even when its text is empty.
  std::string s;
  for (int season = 1; season <= kSeasons; ++season) {
    s += "SEASON " + std::to_string(season) + " 9 9 9 9 9 9 9 9 9\n";
    for (int j = 1; j <= kMapRows; ++j) {
      const auto it = rows.find({season, j});
      s += (it != rows.end() ? it->second : map_row(j, season, ' ')) + '\n';
    }
  }
  // Lines are taken from the end, each time leaving the newline of the line before.
  for (int i = 0; i < drop_lines; ++i) {
    s.pop_back();
    s.erase(s.rfind('\n') + 1);
  }
  return s;
}

TEST(SeasonOfMonth, MonthsAndInvalidMonths) {
  // December joins January and February in season 1, so the season does not follow from the month
  // by a plain division. Month 0 has no season and gives 0.
  const int want[13] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 1};  // months 0..12
  for (int m = 0; m <= 12; ++m) EXPECT_EQ(season_of_month(m), want[m]) << "month " << m;
  // Negative months, down to the smallest int, must give 0 as well as those past 12.
  for (int m : {13, -1, -2, 24, std::numeric_limits<int>::min()}) {
    EXPECT_EQ(season_of_month(m), 0) << "month " << m;
  }
}

TEST(AerosolMap, ReadsAllFourSeasonsInOnePass) {
  text::LineReader in("aerosol_land_map.v3", map_file());
  auto map = std::make_unique<SeasonalAerosolMap>();
  aerosol_map(in, *map);
  // 4 * (1 + 180) lines: a single pass leaves the reader just behind season 4.
  EXPECT_EQ(in.line_number(), 724);
  for (int s = 1; s <= kSeasons; ++s) {
    // Adds 1 for each differing cell, so a faulty season gives one message and not up to 64800.
    int bad = 0;
    for (int j = 1; j <= kMapRows; ++j)
      for (int k = 1; k <= kMapColumns; ++k)
        bad += map->seasons[static_cast<std::size_t>(s - 1)](k, j) != map_digit(k, j, s);
    EXPECT_EQ(bad, 0) << "season " << s;
  }
}

TEST(AerosolMap, RowLayoutRules) {
  std::string long_row = map_row(9, 2, ' ') + " 7 7 7 junk";  // beyond column 719
  std::string junk_sep = map_row(10, 2, ' ');
  // Odd offsets are the separators. Four characters take turns there, among them a minus sign,
  // which must not make the digit after it negative.
  for (std::size_t p = 1; p < junk_sep.size(); p += 2) junk_sep[p] = "x;|-"[(p / 2) % 4];
  std::string blank_digit = map_row(11, 2, ' ');
  // Offset 2 * 3 - 2. The digit replaced is 1, so the 0 expected below cannot be the old value.
  blank_digit[4] = ' ';  // column 3
  const std::map<std::pair<int, int>, std::string> rows{
      {{2, 5}, "7"},                 // a row of one character
      {{2, 6}, map_row(6, 2, ',')},  // commas between the digits
      {{2, 9}, long_row},
      {{2, 10}, junk_sep},  // anything between the digits
      {{2, 11}, blank_digit},
      {{3, 1}, ""},  // an empty row
  };
  text::LineReader in("aerosol_land_map.v3", map_file(rows));
  auto map = std::make_unique<SeasonalAerosolMap>();
  aerosol_map(in, *map);
  // Index 1 is season 2, where all the replaced rows but the empty one lie.
  const AerosolMap& mam = map->seasons[1];
  EXPECT_EQ(mam(1, 5), 7);
  // Columns past the end of a short row read as 0. ASSERT stops at the first bad column.
  for (int k = 2; k <= kMapColumns; ++k) ASSERT_EQ(mam(k, 5), 0) << "column " << k;
  for (int j : {6, 9, 10}) {
    for (int k = 1; k <= kMapColumns; ++k) {
      ASSERT_EQ(mam(k, j), map_digit(k, j, 2)) << "row " << j << " column " << k;
    }
  }
  // The blank counts as 0 and still takes up its column: column 4 keeps its own digit, 2.
  EXPECT_EQ(mam(3, 11), 0);
  EXPECT_EQ(mam(4, 11), map_digit(4, 11, 2));
  // An empty row is a row of zeros and not a missing one, so season 3 stays in step.
  for (int k = 1; k <= kMapColumns; ++k) ASSERT_EQ(map->seasons[2](k, 1), 0);
  // The rows around the replaced ones, and the other seasons, are intact.
  EXPECT_EQ(mam(360, 4), map_digit(360, 4, 2));
  // The last cell of the file, which a line gained or lost anywhere before would spoil.
  EXPECT_EQ(map->seasons[3](360, 180), map_digit(360, 180, 4));
}

TEST(AerosolMap, BadDigitOrShortFileThrows) {
  std::string bad = map_row(7, 4, ' ');
  // Offset 198 is a digit's place. The same letter between digits is accepted, so it is the
  // position that makes it an error.
  bad[2 * 100 - 2] = 'x';  // column 100
  const std::map<std::pair<int, int>, std::string> rows{{{4, 7}, bad}};
  {
    text::LineReader in("aerosol_land_map.v3", map_file(rows));
    auto map = std::make_unique<SeasonalAerosolMap>();
    EXPECT_THROW(aerosol_map(in, *map), text::InputError);
  }
  {
    text::LineReader in("aerosol_land_map.v3", map_file({}, 1));  // 723 lines
    auto map = std::make_unique<SeasonalAerosolMap>();
    try {
      aerosol_map(in, *map);
      FAIL() << "a map file of 723 lines was accepted";
    } catch (const text::InputError& e) {
      // The message must name the file whose text ran out.
      EXPECT_NE(std::string(e.what()).find("aerosol_land_map.v3"), std::string::npos) << e.what();
    }
  }
}

// ------------------------------------------------------------ urban grid

// The value stored at node (i, j) of a coded grid: never 0.
float urban_code(int i, int j) { return static_cast<float>((i - 1) + kUrbanLon * (j - 1) + 1); }

// Lowest byte first whatever the byte order of the machine: 1 becomes 01 00 00 00.
void put_le32(std::string& s, std::uint32_t u) {
  for (int b = 0; b < 4; ++b) s += static_cast<char>((u >> (8 * b)) & 0xffu);
}
void put_float(std::string& s, float v) {
  std::uint32_t u = 0;
  static_assert(sizeof u == sizeof v);
  std::memcpy(&u, &v, sizeof u);
  put_le32(s, u);
}

// Gives each test its own directory and a new grid, so neither a file nor rows already read carry
// over from one test to the next.
class UrbanFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "urban_test_XXXXXX").string();
    // mkdtemp writes the final name into the string it is given, so tmpl holds the real path only
    // after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    grid_ = std::make_unique<UrbanGrid>();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& bytes) {
    const std::string path = (dir_ / "urban_global.dat").string();
    // Opening truncates an earlier file of the same name, and the temporary stream is closed at
    // the end of the statement, so the bytes are written out before the path is used.
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // A record of `length` bytes announced, holding `values` coded grid values
  // (then `surplus` more values of -5), and the trailing length.
  static std::string record(std::int32_t length, long values, long surplus = 0) {
    // The announced length is independent of the number of values written, which lets a test build
    // records whose length does not match their content.
    std::string s;
    s.reserve(static_cast<std::size_t>(8 + 4 * (values + surplus)));
    put_le32(s, static_cast<std::uint32_t>(length));
    // Counting up from 1 gives the values of urban_code in storage order, longitude fastest. The
    // largest, 3601 * 1801 = 6485401, is below 2^24 and so exact in a float.
    for (long k = 0; k < values; ++k) put_float(s, static_cast<float>(k + 1));
    for (long k = 0; k < surplus; ++k) put_float(s, -5.0f);
    put_le32(s, static_cast<std::uint32_t>(length));
    return s;
  }
  bool all_zero() const {
    for (int j = 1; j <= kUrbanLat; ++j)
      for (int i = 1; i <= kUrbanLon; ++i)
        if (grid_->average_urban(i, j) != 0.0f) return false;
    return true;
  }

  std::filesystem::path dir_;
  std::unique_ptr<UrbanGrid> grid_;
};

constexpr long kUrbanValues = static_cast<long>(kUrbanLon) * kUrbanLat;

TEST_F(UrbanFile, MissingOrEmptyFileLeavesTheGridZero) {
  // A missing file and an empty one are no errors: the grid stays zero and so does each percentage
  // looked up in it.
  EXPECT_NO_THROW(read_urban_table((dir_ / "urban_global.dat").string(), *grid_));
  EXPECT_TRUE(all_zero());
  EXPECT_NO_THROW(read_urban_table(write(""), *grid_));
  EXPECT_TRUE(all_zero());
  EXPECT_EQ(compute_urban_percent(10.0f, 20.0f, *grid_), 0.0f);
}

TEST_F(UrbanFile, BrokenFilesThrow) {
  // One to three bytes cannot hold the leading length. In the last case substr also removes the
  // trailing length, whose four bytes would otherwise fill the place of the missing value.
  const std::string cases[] = {
      std::string(1, '\x01'), std::string(2, '\x01'), std::string(3, '\x01'),
      // A length below the grid's, even with the whole grid behind it.
      record(static_cast<std::int32_t>(kUrbanRecordBytes - 4), kUrbanValues), record(-1, 8),
      record(static_cast<std::int32_t>(kUrbanRecordBytes), kUrbanValues - 1)
          .substr(0, static_cast<std::size_t>(4 * kUrbanValues)),  // one value short
  };
  for (const std::string& bytes : cases) {
    EXPECT_THROW(read_urban_table(write(bytes), *grid_), text::InputError)
        << "file of " << bytes.size() << " bytes";
  }
}

TEST_F(UrbanFile, LongerRecordReadsTheGridAndIgnoresTheSurplus) {
  // The 12 extra bytes announced are the three values of -5, so the length agrees with the
  // content.
  const std::string path =
      write(record(static_cast<std::int32_t>(kUrbanRecordBytes + 12), kUrbanValues, 3));
  read_urban_table(path, *grid_);
  // Were the surplus taken into the grid, a cell would hold -5 and be counted here.
  long bad = 0;
  for (int j = 1; j <= kUrbanLat; ++j)
    for (int i = 1; i <= kUrbanLon; ++i) bad += grid_->average_urban(i, j) != urban_code(i, j);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(compute_urban_percent(90.0f, 180.0f, *grid_), urban_code(kUrbanLon, kUrbanLat));
}

// The rows are read when first looked up: a file cut short after the
// reading gives an error naming it for the rows it lost, not a signal,
// while the rows already read and those still in the file stay as they
// were.  The same from many threads at once.
TEST_F(UrbanFile, FileCutShortAfterReadingFailsWithItsNameForTheRowsItLost) {
  const std::string path =
      write(record(static_cast<std::int32_t>(kUrbanRecordBytes), kUrbanValues));
  read_urban_table(path, *grid_);
  // These two lookups bring in the first and the last row, which the checks after the cut rely on.
  EXPECT_EQ(compute_urban_percent(-90.0f, -180.0f, *grid_), urban_code(1, 1));
  EXPECT_EQ(compute_urban_percent(90.0f, 180.0f, *grid_), urban_code(kUrbanLon, kUrbanLat));
  // Rows 1 to 900 stay in the file; row 901 (latitude 0) loses its end.
  std::filesystem::resize_file(path, 4 + 4 * static_cast<std::uintmax_t>(kUrbanLon) * 900 + 8);
  // Latitude -0.1 is 899 steps from -90 and so row 900, longitude 10 is column 1901. This row was
  // not looked up before, so it comes from the shortened file.
  EXPECT_EQ(compute_urban_percent(-0.1f, 10.0f, *grid_), urban_code(1901, 900));
  // Row 1801 is no longer in the file, but it was read before the cut.
  EXPECT_EQ(compute_urban_percent(90.0f, 180.0f, *grid_), urban_code(kUrbanLon, kUrbanLat));
  // Latitude 0 is row 901, of which two values remain; latitude 45 is row 1351, which is gone
  // entirely. Both must fail alike.
  for (const float lat : {0.0f, 45.0f}) {
    try {
      (void)compute_urban_percent(lat, 10.0f, *grid_);
      ADD_FAILURE() << "no error at latitude " << lat;
    } catch (const text::InputError& e) {
      EXPECT_EQ(e.file(), path);
      EXPECT_NE(std::string(e.what()).find(path + ": ends before latitude row "), std::string::npos)
          << e.what();
    }
  }

  // By now rows 1, 900 and 1801 have been read. With the file empty, the other rows cannot be had.
  std::filesystem::resize_file(path, 0);
  std::atomic<int> errors{0};
  std::atomic<int> wrong{0};
  {
    // The jthreads join when this block ends, so the counters are final before they are compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        // The rows are dealt out in strides of 8, so each is asked for by exactly one thread and
        // can add at most one error.
        for (int j = 1 + t; j <= kUrbanLat; j += 8) {
          // For row 1801 the product rounds to 180, so the latitude is exactly 90 and still inside
          // the grid.
          const float lat = -90.0f + 0.1f * static_cast<float>(j - 1);
          try {
            const float u = compute_urban_percent(lat, 180.0f, *grid_);
            if (j != 1 && j != 900 && j != kUrbanLat) ++wrong;  // only these were read
            // Longitude 180 is the last column, so a row served from memory must give its code
            // there.
            if (u != urban_code(kUrbanLon, j)) ++wrong;
          } catch (const text::InputError& e) {
            if (e.file() != path) ++wrong;
            ++errors;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  // 1801 rows less the three already read: 1798 errors.
  EXPECT_EQ(errors.load(), kUrbanLat - 3);
}

// Looks up in a grid filled through set_average_urban, with no file behind it. The grid has
// millions of nodes, so it is built once and shared; the tests only read it.
class UrbanLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    grid_ = std::make_unique<UrbanGrid>().release();
    for (int j = 1; j <= kUrbanLat; ++j)
      for (int i = 1; i <= kUrbanLon; ++i) grid_->set_average_urban(i, j, urban_code(i, j));
  }
  static void TearDownTestSuite() {
    delete grid_;
    grid_ = nullptr;
  }
  static UrbanGrid* grid_;
};
UrbanGrid* UrbanLookup::grid_ = nullptr;

TEST_F(UrbanLookup, NearestNodeInsideAndZeroOutside) {
  struct Case {
    float lat, lon, want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 0.04 is 900.4 steps from -90 and rounds to row 901; -179.94 is 0.6 steps from -180 and rounds
  // to column 2. The limits themselves are inside, the next float beyond each is outside, and a
  // NaN in either coordinate gives 0.
  const Case cases[] = {
      {90.0f, 180.0f, urban_code(3601, 1801)},
      {-90.0f, -180.0f, urban_code(1, 1)},
      {0.0f, 0.0f, urban_code(1801, 901)},
      {0.04f, -179.94f, urban_code(2, 901)},
      {std::nextafter(90.0f, 100.0f), 0.0f, 0.0f},
      {std::nextafter(-90.0f, -100.0f), 0.0f, 0.0f},
      {0.0f, std::nextafter(-180.0f, -200.0f), 0.0f},
      {0.0f, std::nextafter(180.0f, 200.0f), 0.0f},
      {nan, 0.0f, 0.0f},
      {0.0f, nan, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_urban_percent(c.lat, c.lon, *grid_), c.want) << c.lat << ", " << c.lon;
  }
}

// A position, between `lo` and `lo` + 0.1 * `nodes`, whose offset from `lo`
// rounds to different nodes when divided by 0.1f and when multiplied by 10.
bool find_split_position(float lo, int nodes, float& found) {
  for (int k = 0; k < nodes; ++k) {
    // Starts half way between two nodes, where the tiny difference between dividing by 0.1f and
    // multiplying by 10 can tip the rounding.
    float x = lo + 0.1f * (static_cast<float>(k) + 0.5f);
    // Steps back 16 floats so that the next loop scans 32 of them across the half-way point.
    for (int s = 0; s < 16; ++s) x = std::nextafter(x, -1000.0f);
    for (int s = 0; s < 32; ++s, x = std::nextafter(x, 1000.0f)) {
      const float off = x - lo;
      if (std::lround(off / 0.1f) != std::lround(off * 10.0f)) {
        found = x;
        return true;
      }
    }
  }
  // found is left as it was; the caller must check the result.
  return false;
}

TEST_F(UrbanLookup, NodeComesFromDivisionByATenth) {
  float lon = 0.0f;
  float lat = 0.0f;
  ASSERT_TRUE(find_split_position(-180.0f, 3600, lon));
  ASSERT_TRUE(find_split_position(-90.0f, 1800, lat));
  // Nodes count from 1, hence the added 1 after rounding.
  const auto node = [](float off, bool divide) {
    return static_cast<int>(std::lround(divide ? off / 0.1f : off * 10.0f)) + 1;
  };
  const float lon_off = lon + 180.0f;
  const float lat_off = lat + 90.0f;
  // Makes sure the two rules name different nodes here; otherwise the lookups below could not tell
  // them apart.
  ASSERT_NE(node(lon_off, true), node(lon_off, false));
  ASSERT_NE(node(lat_off, true), node(lat_off, false));
  // Each coordinate is tried with the other held at 0, which is row 901 or column 1801, so a
  // failure points to one axis.
  EXPECT_EQ(compute_urban_percent(0.0f, lon, *grid_), urban_code(node(lon_off, true), 901))
      << "lon " << lon;
  EXPECT_EQ(compute_urban_percent(lat, 0.0f, *grid_), urban_code(1801, node(lat_off, true)))
      << "lat " << lat;
}

}  // namespace
}  // namespace aod
