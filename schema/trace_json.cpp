/*
 * Turns the trace of one pixel's retrieval into a JSON text, ending in a newline. Both public
 * overloads go through trace_document, which writes the same top-level keys for every pixel and
 * puts null where the retrieval stopped before the stage that fills them. The overload that takes
 * an uncertainty adds its flag bits before the document is built, since the results and outputs
 * sections depend on them, and appends one more key. Number formatting is shared by small helpers,
 * so NaN, infinities and fill values are treated alike within a section.
 */
#include "schema/trace_json.h"

#include "schema/output_variables.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/qa_flags.h"

namespace aod {

namespace {

// Reals held as float, so that the writer prints the shortest text that
// reads back as the same float (a double would print the float's binary
// expansion to 17 digits); members kept in the order written.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool,
                                  std::int64_t, std::uint64_t, float>;

// JSON has no literal for NaN or infinity, and the library would write null for them. Strings keep
// them apart from the null that means "no value" elsewhere: negative infinity becomes "-Infinity".
// kFill is not recognised here; a caller that wants null for it must test first.
Json real(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0.0f ? "Infinity" : "-Infinity";
  return v;
}

// `n` contiguous values from `first` on.
Json reals(const float* first, int n) {
  // An explicit array, so that n = 0 gives [] and not null.
  Json a = Json::array();
  for (int i = 0; i < n; ++i) a.push_back(real(first[i]));
  return a;
}

template <int N>
Json reals(const FArray<float, N>& v) {
  return reals(v.data(), N);
}

// Values of an (NLTAU, NLWAV, NLSIZE) array along the nodes.
Json nodes(const NodeArray& a, int iwav, int isize) { return reals(a.at(1, iwav, isize), NLTAU); }

std::string_view stage_name(TraceStage s) {
  switch (s) {
    case TraceStage::none:
      return "none";
    case TraceStage::geometry:
      return "geometry";
    case TraceStage::gate:
      return "gate";
    case TraceStage::map_cell:
      return "map_cell";
    case TraceStage::models:
      return "models";
    case TraceStage::height:
      return "height";
    case TraceStage::simulation:
      return "simulation";
    case TraceStage::inversion:
      return "inversion";
  }
  // Reached only by a value that matches no case; leaving out a default lets the compiler warn
  // when a new stage has no name.
  return "none";
}

// Model numbers count from 1 while aerosol_types counts from 0, so model 1 takes label 0. A number
// outside 1 to NLTABLE is still written, with a null label, and never indexes the table.
Json model(int itab) {
  Json m;
  m["model"] = itab;
  if (itab >= 1 && itab <= NLTABLE) {
    m["label"] = std::string(aerosol_types[static_cast<std::size_t>(itab - 1)]);
  } else {
    m["label"] = nullptr;
  }
  return m;
}

Json input_section(const PixelInput& in) {
  Json j;
  j["refw466"] = real(in.refw466);
  j["refw644"] = real(in.refw644);
  j["refw212"] = real(in.refw212);
  j["solar_zenith"] = real(in.solar_zenith);
  j["solar_azimuth"] = real(in.solar_azimuth);
  j["view_zenith"] = real(in.view_zenith);
  j["view_azimuth"] = real(in.view_azimuth);
  j["longitude"] = real(in.longitude);
  j["latitude"] = real(in.latitude);
  j["height_km"] = real(in.height_km);
  j["month"] = in.month;
  return j;
}

Json results_section(const PixelRetrieval& r, std::uint32_t flags) {
  const Results& res = r.results;
  Json j;
  j["aer_type"] = res.ftable_nl;
  j["aod"] = reals(res.aod);
  j["aodf"] = reals(res.aodf);
  j["aodc"] = reals(res.aodc);
  j["eta"] = real(res.eta);
  j["eta_flag"] = res.eta_flag;
  j["err644"] = real(res.err644);
  j["angstrom"] = real(res.angstrom);
  j["masscon"] = real(res.masscon);
  j["rhosfc"] = reals(res.rhosfc);
  j["rhosfc212"] = real(res.rhosfc212);
  j["ave_count"] = res.ave_count;
  j["qa_flags"] = flags;
  // Codes follow the order of kQaFlags; with no flag set this stays an empty array.
  Json codes = Json::array();
  for (const QaFlagInfo& f : kQaFlags) {
    if (flags & qa_bit(f.flag)) codes.push_back(std::string(f.code));
  }
  j["qa_flag_codes"] = std::move(codes);
  return j;
}

// Per node: the 0.55 um optical depth, the 2.1 um surface reflectance and
// the simulated TOA reflectances, for each slot the retrieval computed.
Json slots_section(const PixelTrace& t) {
  // Slots count from 1, as the array indices do, but mtable_nl counts from 0. With t.slots at 0
  // the result is [].
  Json slots = Json::array();
  for (int isize = 1; isize <= t.slots; ++isize) {
    Json s;
    s["slot"] = isize == 1 ? "fine" : "coarse";
    s["model"] = t.mtable_nl[static_cast<std::size_t>(isize - 1)];
    s["aod553"] = nodes(t.opth_nl, 2, isize);
    // rho_s212 has no wavelength index, so nodes() does not fit; the NLTAU values of a slot are
    // contiguous from node 1.
    s["rho_s212"] = reals(t.sim.rho_s212.at(1, isize), NLTAU);
    s["rhostar_466"] = nodes(t.sim.rhostar, 1, isize);
    s["rhostar_644"] = nodes(t.sim.rhostar, 3, isize);
    s["rhostar_212"] = nodes(t.sim.rhostar, 4, isize);
    slots.push_back(std::move(s));
  }
  return slots;
}

Json trials_section(const InversionTrace& v) {
  Json j;
  j["eta"] = reals(v.eta_temp);
  j["aod553"] = reals(v.aod553_temp);
  j["rhostar_644"] = reals(v.rho644_temp);
  j["rhosfc212"] = reals(v.rhosfc212_temp);
  j["err644"] = reals(v.err644_temp);
  Json order = Json::array();
  // Written one by one as integers, since reals() would print trial numbers as floats.
  for (int k = 1; k <= NLETA; ++k) order.push_back(static_cast<int>(v.nleta_sort(k)));
  j["sorted_trials"] = std::move(order);
  j["sorted_err644"] = reals(v.err644_sort);
  return j;
}

// The pixel's output variables as every front end stores them
// (schema/output_variables.h), by their names: physical values null where
// they have none, codes and masks as integers.
Json outputs_section(const PixelRetrieval& r) {
  Json j = Json::object();
  for (const OutputVariable& v : kOutputVariables) {
    // Band 0 stands for a variable with one value per pixel; the others are asked for bands 1 to
    // NLWAV. The type is tested before the fill value, so an integer variable equal to kFill stays
    // a number and only a float32 becomes null.
    const auto one = [&](int band) -> Json {
      const float x = output_value(v, r, band);
      if (v.type != OutputType::float32) return static_cast<std::int64_t>(x);
      return x == kFill ? Json(nullptr) : real(x);
    };
    if (v.shape == OutputShape::pixel) {
      j[std::string(v.name)] = one(0);
    } else {
      Json a = Json::array();
      for (int b = 1; b <= NLWAV; ++b) a.push_back(one(b));
      j[std::string(v.name)] = std::move(a);
    }
  }
  return j;
}

}  // namespace

namespace {

// The uncertainty's section: the figure, then per input its sigma, the
// step taken, the sensitivity, its share of the variance and its flag.
Json uncertainty_section(const AodUncertainty& u) {
  Json s;
  s["aod553_uncertainty"] = real(u.aod553_uncertainty);
  s["nonlinear"] = u.any_nonlinear;
  Json inputs = Json::array();
  // Bit i of own_sigma belongs to input i: a value of 1 marks input 0 as "pixel" and input 1 as
  // "relative". Inputs from kOwnSigmaBands on get no sigma_source key at all.
  for (std::size_t i = 0; i < kNumUncertainInputs; ++i) {
    Json in;
    in["input"] = kUncertainInputs[i].name;
    in["sigma"] = real(u.sigma[i]);
    // A reflectance's sigma is the pixel's own or the run's relative one.
    if (i < kOwnSigmaBands)
      in["sigma_source"] = (u.own_sigma >> i & 1u) != 0 ? "pixel" : "relative";
    in["step"] = real(u.step[i]);
    in["sensitivity_name"] = std::string(sensitivity_name(i));
    in["sensitivity"] = u.sensitivity[i] == kFill ? Json(nullptr) : real(u.sensitivity[i]);
    in["share"] = u.share[i] == kFill ? Json(nullptr) : real(u.share[i]);
    in["nonlinear"] = u.nonlinear[i];
    inputs.push_back(std::move(in));
  }
  s["inputs"] = std::move(inputs);
  if (u.surface) {
    // The library reads a braced list as an object when each element is a pair that starts with a
    // string.
    s["surface"] = {{"sigma", real(u.surface_sigma)},
                    {"step", real(u.surface_step)},
                    {"sensitivity", u.surface_sensitivity == kFill ? Json(nullptr)
                                                                   : real(u.surface_sensitivity)},
                    {"share", u.surface_share == kFill ? Json(nullptr) : real(u.surface_share)},
                    {"nonlinear", u.surface_nonlinear}};
  } else {
    s["surface"] = nullptr;
  }
  return s;
}

// Declared ahead because both public overloads call it before its definition.
Json trace_document(const PixelTrace& t, std::string_view id, std::uint32_t flags);

}  // namespace

// A negative indent puts the document on one line. The library throws if a string, `id` included,
// is not valid UTF-8.
std::string trace_json(const PixelTrace& t, std::string_view id, int indent) {
  return trace_document(t, id, t.qa_flags).dump(indent) + "\n";
}

std::string trace_json(const PixelTrace& t, const AodUncertainty& u, std::string_view id,
                       int indent) {
  // Merged before the document is built, so that qa_flags, its codes and the outputs agree.
  const std::uint32_t flags = t.qa_flags | uncertainty_qa_flags(t.retrieval, u);
  Json j = trace_document(t, id, flags);
  // Null when the pixel was not inverted; the other overload leaves the key out altogether.
  j["uncertainty"] = t.retrieval.outcome == Outcome::ok ? uncertainty_section(u) : Json(nullptr);
  return j.dump(indent) + "\n";
}

namespace {

Json trace_document(const PixelTrace& t, std::string_view id, std::uint32_t flags) {
  // These comparisons need the TraceStage enumerators to ascend in the order the retrieval runs; a
  // new stage must be placed accordingly.
  const bool reached_gate = t.reached >= TraceStage::gate;
  const bool inverted = t.reached >= TraceStage::inversion;
  const bool procedure1 = inverted && t.iproce == 1;

  Json j;
  j["schema_version"] = kTraceSchemaVersion;
  j["id"] = id.empty() ? Json(nullptr) : Json(std::string(id));
  j["instrument"] = std::string(instrument_name(t.instrument));
  j["bands_um"] = reals(t.wav_nl);
  j["input"] = input_section(t.input);
  j["stage"] = std::string(stage_name(t.reached));
  const OutcomeInfo& info = outcome_info(t.retrieval.outcome);
  j["outcome"] = {{"code", std::string(info.code)},
                  {"value", static_cast<int>(info.outcome)},
                  {"sentence", std::string(info.sentence)}};

  if (t.reached >= TraceStage::geometry) {
    Json g;
    g["relative_azimuth"] = real(t.mdphi);
    // Known one stage later than the azimuth: a pixel that stopped at geometry has a relative
    // azimuth and a null angle.
    g["scattering_angle"] = reached_gate ? real(t.scat_angle_land) : Json(nullptr);
    j["geometry"] = std::move(g);
  } else {
    j["geometry"] = nullptr;
  }
  j["iproce"] = reached_gate ? Json(t.iproce) : Json(nullptr);
  j["urban_percent"] = reached_gate ? real(t.urban_per) : Json(nullptr);

  if (t.reached >= TraceStage::map_cell) {
    Json m = model(t.ftable);
    m["column"] = t.ilon;
    m["row"] = t.ilat;
    j["map_cell"] = std::move(m);
  } else {
    j["map_cell"] = nullptr;
  }
  if (t.reached >= TraceStage::models) {
    // The elements are objects, not string-led pairs, so this list becomes an array of two.
    j["models"] = {model(t.mtable_nl[0]), model(t.mtable_nl[1])};
  } else {
    j["models"] = nullptr;
  }
  if (t.reached >= TraceStage::height) {
    // Only the first NLWAV - 1 bands are written; the last is left out.
    j["height"] = {{"height_km", real(t.input.height_km)},
                   {"equivalent_wavelength_um", reals(t.eqwav_nl.data(), NLWAV - 1)}};
  } else {
    j["height"] = nullptr;
  }
  if (t.reached >= TraceStage::simulation) {
    const SurfaceRelations& r = t.sim.rel;
    j["surface_relations"] = {{"yint_644", real(r.yint_644)},
                              {"slope_644", real(r.slope_644)},
                              {"yint_466", real(r.yint_466)},
                              {"slope_466", real(r.slope_466)}};
    j["slots"] = slots_section(t);
  } else {
    j["surface_relations"] = nullptr;
    j["slots"] = nullptr;
  }

  if (inverted) {
    const InversionTrace& v = t.inversion;
    // The mixture's optical depth nodes are read from slot 1, the fine one.
    j["mixture"] = {{"aod553", nodes(t.opth_nl, 2, 1)},
                    {"rho_s212", reals(v.rho_s212)},
                    {"rhostar_466", reals(v.rhostar_466)},
                    {"rhostar_644", reals(v.rhostar_644)}};
    // Trials are written for procedure 1 only. Another procedure that reached the inversion has
    // null trials, trial and eta_trial, but still gets its solution's optical depth and
    // reflectance.
    j["trials"] = procedure1 ? trials_section(v) : Json(nullptr);
    Json s;
    s["trial"] = procedure1 ? Json(v.jeta) : Json(nullptr);
    s["eta_trial"] = procedure1 ? real(v.eta_chosen) : Json(nullptr);
    s["aod553"] = real(v.aod553);
    s["rhostar_644"] = real(v.rho644);
    j["solution"] = std::move(s);
  } else {
    j["mixture"] = nullptr;
    j["trials"] = nullptr;
    j["solution"] = nullptr;
  }
  j["results"] = results_section(t.retrieval, flags);
  // A copy, because `t` is const and aod553_quality reads the flags from the retrieval. An
  // inverted pixel whose only met rule is uncertainty_large has quality 1 with the merged flags,
  // but would have 3 with its own.
  PixelRetrieval shown = t.retrieval;
  shown.qa_flags = flags;
  j["outputs"] = outputs_section(shown);
  return j;
}

}  // namespace

}  // namespace aod
