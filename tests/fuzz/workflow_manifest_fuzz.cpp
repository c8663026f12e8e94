// The workflow package manifest reader.
#include "src/service/bundled_workflows.h"
#include "tests/fuzz/fuzz_check.h"

// Any text may be refused, but a refusal must carry a non-empty message.
TAVRELIN_FUZZ_TARGET {
    auto release = bundled_workflows::read_release(fuzz_check::text(data, size));
    if (!release) FUZZ_EXPECT(!release.error().empty());
    return 0;
}
