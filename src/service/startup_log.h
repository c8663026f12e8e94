// Start-up event records: one line "[tavrelin-startup] {json}" appended to the local service's log.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/text/json.h"

namespace startup_log {

inline constexpr std::string_view kStartupLogPrefix = "[tavrelin-startup] ";

// The record as a JSON object: phase, pid, schema_version 1, source, time_ms, then the members of
// `details` when it is an object (a detail with a standard key replaces it); other details are
// dropped. Keys are written in ascending byte order.
[[nodiscard]] tavrelin_core::SortedJson startup_log_object(std::string_view source, std::string_view phase,
                                                         tavrelin_core::Json details,
                                                         std::chrono::system_clock::time_point now, long pid);

// The whole line without its line end, for this process and the current time. Never fails.
[[nodiscard]] std::string startup_log_record(std::string_view source, std::string_view phase,
                                               tavrelin_core::Json details);

// Appends the "desktop" record and one line feed to `fd` (opened for appending) in one
// whole-buffer write. Write errors are dropped: the event is lost, the caller goes on.
void write_startup_log(int fd, std::string_view phase, tavrelin_core::Json details);

}  // namespace startup_log
