// Positions from the operating system are WGS-84; the server expects
// positions inside China as GCJ-02. Pure functions of doubles, in degrees.
#pragma once

namespace kevda {

// Outside the box [0.8293, 55.8271] x [72.004, 137.8347] (bounds inside) the
// position is returned unchanged.
void WgsToGcj(double wgs_lat, double wgs_lon, double* gcj_lat, double* gcj_lon);
bool OutOfChina(double lat, double lon);
// The two offset polynomials.
double TransformLat(double x, double y);
double TransformLon(double x, double y);

}  // namespace kevda
