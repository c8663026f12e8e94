// Reading YAML texts that must hold one document (the service's settings, the plugin patch file).
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string>

namespace yaml_documents {

struct FirstDocument {
    std::size_t count = 0;  // 0, 1, or 2 meaning "more than one"
    YAML::Node node;        // the first document when count is 1
};

// The text's first document and whether others follow, reading no further than the second.
// yaml-cpp's LoadAll must not be used on outside text: a stray top-level "," makes each pass yield
// another empty document without consuming the comma, so it never ends and its memory grows until
// the process dies. Throws YAML::Exception on a syntax error, as LoadAll does.
[[nodiscard]] FirstDocument first_document(std::string const& text);

}  // namespace yaml_documents
