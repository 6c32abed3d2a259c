#include "driver/output_variables.h"

#include "driver/text_records.h"

namespace aod::output_detail {

bool shown_in_row(float v) {
  // The row's real fields are f7.4 (format_row); a value too wide for them
  // is printed as asterisks.
  return text::fixed_real(v, 7, 4).find('*') == std::string::npos;
}

}  // namespace aod::output_detail
