// The platform synchronisation scripts the program carries, one per platform key, each a single
// self-contained JavaScript expression made at build time from the scripts' sources.
#pragma once

#include <optional>
#include <string_view>

namespace sync_scripts {

// The script text of `platform_key` ("jd", "douyin", "taobao", "channels", "pinduoduo",
// "xiaohongshu") exactly as built into the program; none for any other key. For "douyin",
// "channels" and "xiaohongshu" the text is a function expression of one parameter (the number of
// days); for the others it is a self-invoking expression.
[[nodiscard]] std::optional<std::string_view> script_for(std::string_view platform_key);

}  // namespace sync_scripts
