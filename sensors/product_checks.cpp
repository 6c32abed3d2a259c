// The checks and names that the readers of the sensors' files share: the
// packing of a stored field, the dates and platforms of file names and
// metadata.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "granule/granule_error.h"
#include "schema/input_fields.h"
#include "sensors/product_file.h"

namespace aod::sensors {

using granule::GranuleError;

namespace {

// A number as messages show it: as many digits as tell it apart.
std::string shown_number(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", x);
  return buf;
}

}  // namespace

void check_packing(const std::string& path, const StoredField& f, double largest_stored,
                   const char* scale_name, const char* offset_name) {
  const auto fail = [&](const std::string& what) {
    throw GranuleError(path + ": " + f.name + ": " + what);
  };
  if (!std::isfinite(f.scale) || !(f.scale > 0.0)) {
    fail(std::string(scale_name) + " " + shown_number(f.scale) +
         " is not a finite number above 0: the values cannot be unpacked");
  }
  if (!std::isfinite(f.offset)) {
    fail(std::string(offset_name) + " " + shown_number(f.offset) + " is not a finite number");
  }
  // Unpacked in double precision and rounded once to float, the largest
  // stored value must stay a float.
  const double extreme = f.unpacking == Unpacking::cf
                             ? f.scale * largest_stored + std::fabs(f.offset)
                             : f.scale * (largest_stored + std::fabs(f.offset));
  if (!(extreme <= static_cast<double>(std::numeric_limits<float>::max()))) {
    fail(std::string(scale_name) + " " + shown_number(f.scale) + " and " + offset_name + " " +
         shown_number(f.offset) + " unpack the stored values beyond the range of a float");
  }
}

int month_of_date(const std::string& date) {
  if (date.size() < 7 || date[4] != '-') return 0;
  const int tens = date[5] - '0';
  const int ones = date[6] - '0';
  if (tens < 0 || tens > 1 || ones < 0 || ones > 9) return 0;
  const int m = tens * 10 + ones;
  return month_of(m);
}

namespace {

int days_in_month(int year, int month) {
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int lengths[12] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return lengths[month - 1];
}

// The number written by the n digits of s from `from`; -1 when they are
// not all digits.
int digits(const std::string& s, std::size_t from, std::size_t n) {
  if (s.size() < from + n) return -1;
  int v = 0;
  for (std::size_t k = from; k < from + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

std::string two_digits(int v) {
  return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10);
}

// The month and day of the month of day `day_of_year` (from 1) of `year`;
// month 0 when the year has no such day.
std::pair<int, int> month_and_day(int year, int day_of_year) {
  if (day_of_year < 1) return {0, 0};
  for (int m = 1; m <= 12; ++m) {
    if (day_of_year <= days_in_month(year, m)) return {m, day_of_year};
    day_of_year -= days_in_month(year, m);
  }
  return {0, 0};
}

// Where ".AYYYYDDD" begins in a file name; npos when it has none.
std::size_t name_date_at(const std::string& name) {
  for (std::size_t a = name.find(".A"); a != std::string::npos; a = name.find(".A", a + 1)) {
    if (digits(name, a + 2, 7) >= 0) return a;
  }
  return std::string::npos;
}

}  // namespace

int month_of_file_name(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const std::size_t a = name_date_at(name);
  if (a == std::string::npos) return 0;
  return month_and_day(digits(name, a + 2, 4), digits(name, a + 6, 3)).first;
}

NameTime time_of_file_name(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  NameTime t;
  const std::size_t a = name_date_at(name);
  if (a == std::string::npos) return t;
  t.product = name.substr(0, name.find('.'));
  const int year = digits(name, a + 2, 4);
  const auto [month, day] = month_and_day(year, digits(name, a + 6, 3));
  if (month != 0) {
    t.date = name.substr(a + 2, 4) + "-" + two_digits(month) + "-" + two_digits(day);
  }
  if (name.size() > a + 9 && name[a + 9] == '.' && digits(name, a + 10, 4) >= 0) {
    t.hhmm = name.substr(a + 10, 2) + ":" + name.substr(a + 12, 2);
  }
  return t;
}

void check_metadata_against_name(const ProductFile& f, const std::string& source) {
  const std::string& s = f.start_time;
  const int year = digits(s, 0, 4);
  const int month = digits(s, 5, 2);
  const int day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2);
  const int minute = digits(s, 14, 2);
  const bool laid_out =
      s.size() >= 16 && s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':';
  if (!laid_out || year < 0 || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59) {
    throw GranuleError(f.path + ": " + source + " '" + s +
                       "' is not a time YYYY-MM-DDThh:mm:ss of a real day");
  }
  const NameTime name = time_of_file_name(f.path);
  const auto disagree = [&](const std::string& what, const std::string& by_name,
                            const std::string& by_metadata) {
    throw GranuleError(f.path + ": its name says the granule's " + what + " is " + by_name +
                       " where its " + source + " says " + by_metadata);
  };
  if (!name.date.empty() && name.date != s.substr(0, 10))
    disagree("date", name.date, s.substr(0, 10));
  if (!name.hhmm.empty() && name.hhmm != s.substr(11, 5))
    disagree("start", name.hhmm, s.substr(11, 5));
  const std::string_view by_name = satellite_of_product(name.product);
  const std::string_view by_metadata = satellite_of_product(f.product);
  if (!by_name.empty() && !by_metadata.empty() && by_name != by_metadata) {
    throw GranuleError(f.path + ": its name says it is a " + name.product + " file (" +
                       std::string(by_name) + ") where its metadata says " + f.product + " (" +
                       std::string(by_metadata) + ")");
  }
}

std::string_view satellite_of_product(std::string_view product) {
  struct Family {
    std::string_view prefix;
    std::string_view satellite;
  };
  // The products' names: MOD/MYD (MODIS on Terra, Aqua), VNP/VJ1/VJ2
  // (VIIRS on Suomi-NPP, NOAA-20, NOAA-21), and the VIIRS cloud mask's
  // CLDMSK_L2_VIIRS_<satellite>.
  constexpr Family kFamilies[] = {
      {"MOD", "MODIS on Terra"},
      {"MYD", "MODIS on Aqua"},
      {"VNP", "VIIRS on Suomi-NPP"},
      {"VJ1", "VIIRS on NOAA-20"},
      {"VJ2", "VIIRS on NOAA-21"},
      {"CLDMSK_L2_VIIRS_SNPP", "VIIRS on Suomi-NPP"},
      {"CLDMSK_L2_VIIRS_NOAA20", "VIIRS on NOAA-20"},
      {"CLDMSK_L2_VIIRS_NOAA21", "VIIRS on NOAA-21"},
  };
  for (const Family& f : kFamilies) {
    if (product.substr(0, f.prefix.size()) == f.prefix) return f.satellite;
  }
  return {};
}

std::string same_platform_name(std::string_view platform) {
  std::string s;
  for (const char c : platform) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The names the products give one satellite.
  if (s == "NPP" || s == "SNPP" || s == "SUOMINPP") return "SUOMINPP";
  if (s == "JPSS1" || s == "NOAA20") return "NOAA20";
  if (s == "JPSS2" || s == "NOAA21") return "NOAA21";
  return s;
}

}  // namespace aod::sensors
