// Whether the machine has a GPU for the web views to draw with.
//
// Without one, the web engine's GL is the CPU rasteriser. Compositing through
// it gives every web process and the UI process a GL context with its own
// pool of raster threads and the layers' textures in ordinary memory (some
// 60 MB and more for one idle page), and is no faster than the engine's own
// CPU painting, so there the views paint on the CPU. WebGL stays available
// either way.
#pragma once

#include <string>

namespace webshell {

// True when `device_dir` (normally "/dev") holds a DRM render node
// ("dri/renderD*") or the NVIDIA control device ("nvidiactl"). A DRM device
// without a render node (a firmware frame buffer, a display-only driver)
// does not count: GL there is the CPU rasteriser too.
bool HasGpuDevice(const std::string& device_dir);

}  // namespace webshell
