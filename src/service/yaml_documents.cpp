#include "src/service/yaml_documents.h"

#include <yaml-cpp/eventhandler.h>

#include <sstream>

namespace yaml_documents {

namespace {

// Takes the parser's events and keeps nothing: only the number of documents is counted here.
class Discard final : public YAML::EventHandler {
public:
    void OnDocumentStart(YAML::Mark const&) override {}
    void OnDocumentEnd() override {}
    void OnNull(YAML::Mark const&, YAML::anchor_t) override {}
    void OnAlias(YAML::Mark const&, YAML::anchor_t) override {}
    void OnScalar(YAML::Mark const&, std::string const&, YAML::anchor_t, std::string const&) override {}
    void OnSequenceStart(YAML::Mark const&, std::string const&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(YAML::Mark const&, std::string const&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

}  // namespace

FirstDocument first_document(std::string const& text) {
    std::istringstream stream(text);
    YAML::Parser parser(stream);
    Discard discard;
    FirstDocument result;
    while (result.count < 2 && parser.HandleNextDocument(discard)) ++result.count;
    // One document: build its node (a second parse, of a text known to end after it).
    if (result.count == 1) result.node = YAML::Load(text);
    return result;
}

}  // namespace yaml_documents
