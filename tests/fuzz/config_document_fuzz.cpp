// The damaged-configuration check: the same bytes judged as a YAML document and as a JSON one.
#include "src/service/config_recovery.h"
#include "tests/fuzz/fuzz_check.h"

TAVRELIN_FUZZ_TARGET {
    auto input = fuzz_check::text(data, size);
    for (auto const& document : config_recovery::kDocuments) (void)config_recovery::document_is_sound(document.path, input);
    return 0;
}
