#include "src/browser/sync_scripts.h"

#include <optional>
#include <string_view>

namespace sync_scripts {
namespace {

// script_<key>: the joined expression of each platform (made by src/browser/sync/join.py).
#include "sync/sync_scripts.inc"

}  // namespace

std::optional<std::string_view> script_for(std::string_view platform_key) {
    if (platform_key == "jd") return script_jd;
    if (platform_key == "douyin") return script_douyin;
    if (platform_key == "taobao") return script_taobao;
    if (platform_key == "channels") return script_channels;
    if (platform_key == "pinduoduo") return script_pinduoduo;
    if (platform_key == "xiaohongshu") return script_xiaohongshu;
    return std::nullopt;
}

}  // namespace sync_scripts
