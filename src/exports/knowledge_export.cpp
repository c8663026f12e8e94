/*
 * Checks a knowledge export's kind, id and name. Every failure gives the same kInvalid text, so
 * the answer never tells which part failed.
 */
#include "src/exports/knowledge_export.h"

#include "core/text/text.h"
#include "src/exports/export_name.h"

namespace knowledge_export {

tavrelin_core::Result<void> validate(std::string_view kind, std::string_view id, std::string_view name) {
    auto invalid = [] { return tavrelin_core::fail(std::string(kInvalid)); };
    if (kind != "enterprise" && kind != "personal") return invalid();
    if (id.empty() || id.size() > 160) return invalid();
    for (char c : id) {
        // For example, "doc-42" passes and "doc_42" fails on the underscore.
        bool const allowed = tavrelin_core::is_ascii_alphanumeric(c) || c == '-';
        if (!allowed) return invalid();
    }
    if (!export_name::knowledge_extension(name)) return invalid();
    return {};
}

}  // namespace knowledge_export
