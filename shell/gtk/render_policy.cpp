// The rendering policy's probe. WebKit's web process takes its GL through EGL on a DRM render node;
// without one it gets Mesa's software rasteriser, where compositing costs start-up time and memory
// and draws nothing faster. A real GL query would answer the same but would load a GL driver into
// this process before WebKit's own, so the probe reads what the kernel exposes instead.
#include "shell/gtk/render_policy.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace shell::gtk {

namespace {

// Kernel DRM drivers that expose a render node but draw nothing themselves.
constexpr std::array<std::string_view, 2> kNoGpuDrivers = {"vgem", "vkms"};

std::optional<std::string> from_environment(char const* name) {
    char const* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool set_and_not_zero(std::optional<std::string> const& value) {
    return value && !value->empty() && *value != "0" && *value != "false";
}

bool names_software(std::optional<std::string> const& driver) {
    return driver && (*driver == "llvmpipe" || *driver == "softpipe" || *driver == "swr");
}

bool draws_in_hardware(std::filesystem::path const& node, RenderProbe const& probe) {
    if (::access(node.c_str(), R_OK | W_OK) != 0) return false;
    std::error_code error;
    auto driver = std::filesystem::read_symlink(probe.sys_drm / node.filename() / "device" / "driver", error);
    if (error) return true;  // an unknown driver on an openable node: leave WebKit's default
    auto name = driver.filename().string();
    for (auto none : kNoGpuDrivers)
        if (name == none) return false;
    return true;
}

}  // namespace

bool only_software_gl(RenderProbe const& probe) {
    auto env = probe.env ? probe.env : from_environment;
    if (set_and_not_zero(env("LIBGL_ALWAYS_SOFTWARE")) || names_software(env("GALLIUM_DRIVER"))) return true;
    std::error_code error;
    if (std::filesystem::exists(probe.nvidia_control, error)) return false;
    std::filesystem::directory_iterator nodes(probe.dev_dri, error);
    if (error) return true;
    for (auto const& entry : nodes) {
        if (!entry.path().filename().string().starts_with("renderD")) continue;
        if (draws_in_hardware(entry.path(), probe)) return false;
    }
    return true;
}

void prepare_renderer_for_software_gl(RenderProbe const& probe) {
    if (only_software_gl(probe)) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace shell::gtk
