// The batch program in two.  Loading the netCDF, HDF5 and HDF4 libraries,
// and the forty-odd libraries they pull in (curl, OpenSSL, ...), costs a
// short CSV run more time than its rows take.  So retrieve_land_aod_batch
// reads and writes CSV without them, and hands every run that needs them
// (a granule or L1B input, a NetCDF output) over to the whole batch
// program, retrieve_land_aod_batch_netcdf, installed beside it: it
// replaces itself by that program with the same arguments, so that it
// stays one command with one set of messages and exit statuses.
#pragma once

#include "batch/command_line.h"

namespace aod::batch {

// The name of the whole batch program, looked for in the directory of the
// running program.
inline constexpr const char* kFullProgramName = "retrieve_land_aod_batch_netcdf";

// Set in the environment of the program handed over to: a CSV program
// that finds it set was reached by its own hand-over (the whole program's
// name is a copy of, or a link to, the CSV program) and refuses to hand
// over again, which would run it in a loop.  The whole program clears it.
inline constexpr const char* kHandOverGuard = "RETRIEVE_LAND_AOD_BATCH_HANDED_OVER";

// Whether the run needs the file libraries: its writer's row or the row
// of a reader that recognises an input says so (pipeline/formats.h), or a
// cloud mask is given.  The whole program's registry (runs/registry.h)
// then tells granules, L1B files and the rest apart.
bool needs_full_program(const Options& options);

// Replaces the process by the whole batch program with the arguments
// `argv`.  Returns only when that fails, or when the program found is this
// one (the same file, or kHandOverGuard set), after saying why in one line
// on standard error; the run has then failed (exit status 1), with nothing
// read or written.
void run_full_program(char** argv);

}  // namespace aod::batch
