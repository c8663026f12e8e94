// Dictation. Not built yet: the handle only knows its voice models folder, registered so that the
// registry's order is that of the full program.
#pragma once

#include <filesystem>
#include <utility>

namespace dictation {

// The dictation engine for the voice models folder.
struct Dictation {
    explicit Dictation(std::filesystem::path models_folder) : models(std::move(models_folder)) {}
    std::filesystem::path models;
};

}  // namespace dictation
