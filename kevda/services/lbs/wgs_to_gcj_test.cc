#include "kevda/services/lbs/wgs_to_gcj.h"

#include <gtest/gtest.h>

namespace kevda {
namespace {

// What the npm package gcoord 1.0.7 answers for the same positions
// (gcoord.transform([lon, lat], gcoord.WGS84, gcoord.GCJ02) under node),
// written down once; among them the four corners of the box, which count as
// inside, and a position outside it.
TEST(WgsToGcjTest, AgreesWithAnIndependentImplementation) {
  const struct {
    double lat, lon, gcj_lat, gcj_lon;
  } cases[] = {
      {39.9, 116.4, 39.901403529849404, 116.40624278491117},
      {31.2304, 121.4737, 31.228457737577269, 121.47822305927693},
      {22.5431, 114.0579, 22.540382814222461, 114.06301399856547},
      {30.5728, 104.0668, 30.570346141080414, 104.06930547724922},
      {43.8171, 125.3235, 43.819551391059925, 125.33000628945332},
      {0.8293, 72.004, 0.83056276801162110, 72.007709102862563},
      {55.8271, 137.8347, 55.829618112159295, 137.84372854975533},
      {0.8293, 137.8347, 0.82959997993844048, 137.83717290661517},
      {55.8271, 72.004, 55.827322518951796, 72.009447152181238},
      {25, 100, 24.997025098890035, 100.00108195242352},
      {48.85, 2.35, 48.85, 2.35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat << ", " << c.lon);
    double lat = 0, lon = 0;
    WgsToGcj(c.lat, c.lon, &lat, &lon);
    EXPECT_NEAR(lat, c.gcj_lat, 1e-9);
    EXPECT_NEAR(lon, c.gcj_lon, 1e-9);
  }
}

TEST(WgsToGcjTest, BoxBoundsBelongToIt) {
  EXPECT_FALSE(OutOfChina(0.8293, 72.004));
  EXPECT_FALSE(OutOfChina(55.8271, 137.8347));
  EXPECT_TRUE(OutOfChina(0.8292, 100));
  EXPECT_TRUE(OutOfChina(55.8272, 100));
  EXPECT_TRUE(OutOfChina(30, 72.0039));
  EXPECT_TRUE(OutOfChina(30, 137.8348));
}

}  // namespace
}  // namespace kevda
