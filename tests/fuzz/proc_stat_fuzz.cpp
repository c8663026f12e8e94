// The process table's reader of /proc/<pid>/stat, where any process names itself as it likes: a
// command name of any bytes (the kernel keeps 15; longer ones are tried too) never changes the
// fields read after it. Also the reader of a "ps" listing, and both readers on the raw input.
#include <string>

#include "src/service/process_group.h"
#include "tests/fuzz/fuzz_check.h"

TAVRELIN_FUZZ_TARGET {
    auto input = fuzz_check::text(data, size);
    (void)process_group::parse_proc_stat(input);
    (void)process_group::parse_process_table(input);

    auto command = std::string(input.substr(0, input.find('\0')));
    auto stat = "4242 (" + command +
                ") S 1 4300 4301 34816 4300 4194560 1234 0 0 0 12 3 0 0 20 0 1 0 987654 26214400 1500 "
                "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";
    auto read = process_group::parse_proc_stat(stat);
    FUZZ_EXPECT(read.has_value());
    FUZZ_EXPECT(read->pid == 4242 && read->ppid == 1 && read->pgid == 4300 && read->session == 4301);
    FUZZ_EXPECT(read->started == "987654");
    FUZZ_EXPECT(!read->zombie);
    return 0;
}
