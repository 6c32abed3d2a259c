// The retrieved quantities of one pixel.
#pragma once

#include "tables/lut.h"

namespace aod {

// Fill value: "no result".
inline constexpr float kFill = -9999.0f;
inline constexpr int kFillInt = -9999;

struct Results {
  float eta = kFill;                       // fine-mode weight
  float err644 = kFill;                    // relative fitting error at 0.65 um
  float masscon = kFill;                   // column mass concentration
  float angstrom = kFill;                  // Angstrom exponent, 0.47 / 0.65 um
  FArray<float, NLWAV> aod = filled();     // optical depth per band
  FArray<float, NLWAV> aodf = filled();    // fine-mode optical depth
  FArray<float, NLWAV> aodc = filled();    // coarse-mode optical depth
  FArray<float, NLWAV> rhosfc = filled();  // surface reflectance per band
  float rhosfc212 = kFill;                 // 2.1 um surface reflectance at the solution
  int ave_count = kFillInt;
  int ftable_nl = kFillInt;  // model in the fine slot
  int eta_flag = 0;          // -1 when the fine-mode weight was clamped

 private:
  static FArray<float, NLWAV> filled() {
    FArray<float, NLWAV> a;
    a.fill(kFill);
    return a;
  }
};

}  // namespace aod
