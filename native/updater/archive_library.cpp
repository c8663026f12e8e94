// libarchive, opened when an update is installed rather than at start-up: with it come a handful of
// compression and XML libraries, mapped and relocated before the window for a step that runs once
// a release. Each function below has libarchive's name and signature and forwards to libarchive's
// own; when the library cannot be loaded, each answers the error its callers already handle.
#include <archive.h>
#include <archive_entry.h>

#include "core/base/lazy_library.h"

namespace {

constinit tavrelin_core::LazyLibrary library("libarchive.so.13");

}  // namespace

extern "C" {

// Without the library no archive or entry exists, so the functions that take one answer only
// for completeness.
#define FORWARD(result, name, failure, params, args) \
    TAVRELIN_LAZY_FORWARD(library, result, name, failure, params, args)

FORWARD(archive*, archive_read_new, nullptr, (), ())
FORWARD(int, archive_read_support_format_tar, ARCHIVE_FATAL, (archive* a), (a))
FORWARD(int, archive_read_support_filter_gzip, ARCHIVE_FATAL, (archive* a), (a))
FORWARD(int, archive_read_open_memory, ARCHIVE_FATAL, (archive* a, void const* data, size_t size),
        (a, data, size))
FORWARD(int, archive_read_next_header, ARCHIVE_FATAL, (archive* a, archive_entry** entry), (a, entry))
FORWARD(int, archive_read_data_block, ARCHIVE_FATAL,
        (archive* a, void const** data, size_t* size, la_int64_t* offset), (a, data, size, offset))
FORWARD(int, archive_read_free, ARCHIVE_FATAL, (archive* a), (a))
FORWARD(archive*, archive_write_disk_new, nullptr, (), ())
FORWARD(int, archive_write_disk_set_options, ARCHIVE_FATAL, (archive* a, int flags), (a, flags))
FORWARD(int, archive_write_header, ARCHIVE_FATAL, (archive* a, archive_entry* entry), (a, entry))
FORWARD(la_ssize_t, archive_write_data_block, ARCHIVE_FATAL,
        (archive* a, void const* data, size_t size, la_int64_t offset), (a, data, size, offset))
FORWARD(int, archive_write_finish_entry, ARCHIVE_FATAL, (archive* a), (a))
FORWARD(int, archive_write_close, ARCHIVE_FATAL, (archive* a), (a))
FORWARD(int, archive_write_free, ARCHIVE_FATAL, (archive* a), (a))
FORWARD(char const*, archive_error_string, "the archive library (libarchive) could not be loaded",
        (archive* a), (a))
FORWARD(char const*, archive_entry_pathname, nullptr, (archive_entry* entry), (entry))
FORWARD(char const*, archive_entry_symlink, nullptr, (archive_entry* entry), (entry))
FORWARD(char const*, archive_entry_hardlink, nullptr, (archive_entry* entry), (entry))
FORWARD(la_int64_t, archive_entry_size, 0, (archive_entry* entry), (entry))
FORWARD(mode_t, archive_entry_filetype, 0, (archive_entry* entry), (entry))
FORWARD(mode_t, archive_entry_perm, 0, (archive_entry* entry), (entry))

TAVRELIN_LAZY_FORWARD_VOID(library, archive_entry_set_pathname, (archive_entry* entry, char const* path),
                           (entry, path))
TAVRELIN_LAZY_FORWARD_VOID(library, archive_entry_set_perm, (archive_entry* entry, mode_t perm), (entry, perm))

#undef FORWARD

}  // extern "C"
