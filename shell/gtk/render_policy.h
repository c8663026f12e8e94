// Whether WebKit's hardware acceleration is worth having on this machine. No display, no GL needed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace shell::gtk {

// Where the rule looks: the DRM device folder, its sysfs class folder, and the environment.
struct RenderProbe {
    std::filesystem::path dev_dri = "/dev/dri";
    std::filesystem::path sys_drm = "/sys/class/drm";
    std::filesystem::path nvidia_control = "/dev/nvidiactl";
    std::function<std::optional<std::string>(char const*)> env;  // unset: the process environment
};

// True when the only OpenGL this process could get is a software renderer (llvmpipe, softpipe):
// Mesa is told to render in software (LIBGL_ALWAYS_SOFTWARE, GALLIUM_DRIVER), or there is no DRM
// render node this user may open whose kernel driver draws in hardware (vgem and vkms do not), and
// no NVIDIA control device. It reads a folder and a few links; it never loads a GL driver.
[[nodiscard]] bool only_software_gl(RenderProbe const& probe = {});

// Before WebKit's first web context, on a machine where only_software_gl() holds: WebKit's DMA-BUF
// renderer is left out (WEBKIT_DISABLE_DMABUF_RENDERER, unless the environment already sets it),
// so the first context does not bring up EGL and Mesa's software rasteriser in this process to find
// out what it could share with the web process. Every view there has hardware acceleration off, so
// that renderer would never draw a frame. Call it on the main thread before any other thread reads
// the environment (it may set a variable); it does nothing on a machine with a GPU.
void prepare_renderer_for_software_gl(RenderProbe const& probe = {});

}  // namespace shell::gtk
