// The machine's cameras through V4L2, by libv4l2, which has libv4lconvert
// turn what a device gives (YUYV, MJPEG, ...) into I420.
//
// No test reaches a device (the test machines have none): the code here is
// kept to the listing and the capture loop; what the library does with a
// camera once it is listed is the same as for the test-pattern camera.
//
// Threads: ListV4l2Cameras on any thread; a source as camera_source.h says.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "video/camera_source.h"

namespace vomrex::video {

struct V4l2Camera {
  std::string path;    // "/dev/video0"
  std::string card;    // the driver's card name, made printable UTF-8
  bool front = false;  // its sysfs physical_location/panel is "front"
};

// The video capture devices under /dev, in the order of their numbers.
std::vector<V4l2Camera> ListV4l2Cameras();

// A card name (up to 32 bytes, NUL-padded, any bytes) as a camera name: the
// bytes up to the first NUL, anything that is not printable UTF-8 replaced
// by '?', spaces at either end cut; "Camera" when nothing is left.
std::string CameraNameOfCard(const std::string& card);

std::unique_ptr<CameraSource> CreateV4l2Source(const std::string& path);

}  // namespace vomrex::video
