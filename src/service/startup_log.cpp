/*
 * Builds one start-up record: startup_log_object merges fixed members with the caller's details
 * into a sorted object, startup_log_record stamps it with the current wall-clock time and this
 * process's id and adds the prefix, and write_startup_log appends the result and a line feed to a
 * descriptor.
 */
#include "src/service/startup_log.h"

#include <unistd.h>

#include "core/base/time.h"
#include "core/fs/file_io.h"

namespace startup_log {

using tavrelin_core::Json;
using tavrelin_core::SortedJson;

SortedJson startup_log_object(std::string_view source, std::string_view phase, Json details,
                              std::chrono::system_clock::time_point now, long pid) {
    SortedJson record = SortedJson::object();
    record["schema_version"] = 1;
    record["source"] = std::string(source);
    record["time_ms"] = tavrelin_core::unix_ms(now);
    record["phase"] = std::string(phase);
    record["pid"] = static_cast<std::uint64_t>(pid);
    if (details.is_object())
        for (auto& [key, value] : details.items()) record[key] = SortedJson(value);
    return record;
}

std::string startup_log_record(std::string_view source, std::string_view phase, Json details) {
    // Time and pid are taken only here, so startup_log_object can be given any moment and any pid.
    auto record = startup_log_object(source, phase, std::move(details), std::chrono::system_clock::now(), ::getpid());
    return std::string(kStartupLogPrefix) + tavrelin_core::to_json_text(record);
}

void write_startup_log(int fd, std::string_view phase, Json details) {
    auto line = startup_log_record("desktop", phase, std::move(details)) + "\n";
    (void)tavrelin_core::write_all(fd, line);  // a log that cannot be written is left as it is
}

}  // namespace startup_log
