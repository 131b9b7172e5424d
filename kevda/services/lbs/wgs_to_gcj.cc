#include "kevda/services/lbs/wgs_to_gcj.h"

#include <cmath>

namespace kevda {

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kA = 6378245.0;
constexpr double kEe = 0.006693421622965943;
constexpr double kAOneMinusEe = 6335552.717000426;
}  // namespace

bool OutOfChina(double lat, double lon) {
  return !(lon >= 72.004 && lon <= 137.8347 && lat >= 0.8293 && lat <= 55.8271);
}

double TransformLat(double x, double y) {
  double ret = -100.0 + 2.0 * x + 3.0 * y + 0.2 * y * y + 0.1 * x * y +
               0.2 * std::sqrt(std::fabs(x));
  ret += (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) *
         2.0 / 3.0;
  ret +=
      (20.0 * std::sin(y * kPi) + 40.0 * std::sin(y / 3.0 * kPi)) * 2.0 / 3.0;
  ret += (160.0 * std::sin(y / 12.0 * kPi) + 320 * std::sin(y * kPi / 30.0)) *
         2.0 / 3.0;
  return ret;
}

double TransformLon(double x, double y) {
  double ret = 300.0 + x + 2.0 * y + 0.1 * x * x + 0.1 * x * y +
               0.1 * std::sqrt(std::fabs(x));
  ret += (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) *
         2.0 / 3.0;
  ret +=
      (20.0 * std::sin(x * kPi) + 40.0 * std::sin(x / 3.0 * kPi)) * 2.0 / 3.0;
  ret += (150.0 * std::sin(x / 12.0 * kPi) + 300.0 * std::sin(x / 30.0 * kPi)) *
         2.0 / 3.0;
  return ret;
}

void WgsToGcj(double wgs_lat,
              double wgs_lon,
              double* gcj_lat,
              double* gcj_lon) {
  if (OutOfChina(wgs_lat, wgs_lon)) {
    *gcj_lat = wgs_lat;
    *gcj_lon = wgs_lon;
    return;
  }
  double d_lat = TransformLat(wgs_lon - 105.0, wgs_lat - 35.0);
  double d_lon = TransformLon(wgs_lon - 105.0, wgs_lat - 35.0);
  const double rad_lat = wgs_lat / 180.0 * kPi;
  double magic = std::sin(rad_lat);
  magic = 1 - kEe * magic * magic;
  const double sqrt_magic = std::sqrt(magic);
  d_lat = (d_lat * 180.0) / ((kAOneMinusEe / (magic * sqrt_magic)) * kPi);
  d_lon = (d_lon * 180.0) / (kA / sqrt_magic * std::cos(rad_lat) * kPi);
  *gcj_lat = wgs_lat + d_lat;
  *gcj_lon = wgs_lon + d_lon;
}

}  // namespace kevda
