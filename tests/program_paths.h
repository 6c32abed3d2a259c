// Where the tests find the programs they run.
//
// The environment variables RETRIEVE_LAND_AOD, RETRIEVE_LAND_AOD_BATCH and
// MAKE_DEMO_DATA (and GRANULE_TRUTH) name them; when a variable is not set, the path compiled in
// as the string macro of the same name with an E2E_ prefix is used (the test
// targets define them with $<TARGET_FILE:...>, so that each build directory,
// the sanitized one included, runs its own programs).
#ifndef LAND_AOD_TESTS_PROGRAM_PATHS_H
#define LAND_AOD_TESTS_PROGRAM_PATHS_H

#include <cstdlib>
#include <stdexcept>
#include <string>

#ifndef E2E_RETRIEVE_LAND_AOD
#define E2E_RETRIEVE_LAND_AOD ""
#endif
#ifndef E2E_RETRIEVE_LAND_AOD_BATCH
#define E2E_RETRIEVE_LAND_AOD_BATCH ""
#endif
#ifndef E2E_MAKE_DEMO_DATA
#define E2E_MAKE_DEMO_DATA ""
#endif
#ifndef E2E_GRANULE_TRUTH
#define E2E_GRANULE_TRUTH ""
#endif

namespace e2e {

// Path of a program: the environment variable `name`, else its compiled-in
// path; throws when neither is set.
inline std::string program_from_env(const char* name) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') return v;
  const std::string key(name);
  const std::string fallback = key == "RETRIEVE_LAND_AOD"         ? E2E_RETRIEVE_LAND_AOD
                               : key == "RETRIEVE_LAND_AOD_BATCH" ? E2E_RETRIEVE_LAND_AOD_BATCH
                               : key == "MAKE_DEMO_DATA"          ? E2E_MAKE_DEMO_DATA
                               : key == "GRANULE_TRUTH"           ? E2E_GRANULE_TRUTH
                                                                  : "";
  if (!fallback.empty()) return fallback;
  throw std::runtime_error(std::string("environment variable ") + name +
                           " is not set and no path is compiled in");
}

}  // namespace e2e

#endif  // LAND_AOD_TESTS_PROGRAM_PATHS_H
