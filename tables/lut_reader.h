// Reader of the four lookup-table text files of one instrument.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "driver/text/text_records.h"
#include "tables/lut.h"

namespace aod {

// Reads the band tables, one open file per band in band order (0.47, 0.55,
// 0.65, 2.1 um), strictly forward, into the full tables and the axes of
// block `three`, then derives the extinction normalised to band 2.  A file
// that ends early or holds an unreadable field throws text::InputError
// naming the file and line.
void rnlookup(std::array<text::LineReader*, NLWAV> bands, LookupTables& tables, Three& three);

// Reads the block of model `itab` (1..5) of band `iwav` (1..4), the next
// 1,409 lines of a band file, into the full tables and into `axes` (the
// angle axes and wavelength, which every block rewrites).  A band file is
// five such blocks in model order; rnlookup reads them so.  Throws
// text::InputError as rnlookup does.  A last line cut short of its layout
// adds a warning to `warnings`, if given.
void read_model_block(text::LineReader& in, int iwav, int itab, LookupTables& tables, Three& axes,
                      std::vector<std::string>* warnings = nullptr);

// The steps of rnlookup, for a caller that reads the bands its own way
// (each on a thread of its own, say):
//
// Reads the file of band `iwav` (1..4), strictly forward, into that band's
// part of `tables`, and the axes its blocks hold into `axes`.  Bands do
// not share any value, so the four can be read at the same time.  A last
// line cut short of its layout adds a warning to `warnings`, if given.
void read_band_table(text::LineReader& in, int iwav, LookupTables& tables, Three& axes,
                     std::vector<std::string>* warnings = nullptr);
// Keeps in `three` the axes a pass over the bands in order would leave
// (the angle axes of band 4, each band's own wavelength), then derives the
// extinction normalised to band 2 and the logarithms of the optical depths.
void finish_band_tables(const std::array<Three, NLWAV>& band_axes, LookupTables& tables,
                        Three& three);

}  // namespace aod
