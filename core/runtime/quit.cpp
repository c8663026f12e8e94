/*
 * Keeps one lazily built static stop_source: begin_quit requests its stop, quitting reads it,
 * quit_token hands out its tokens.
 */
#include "core/runtime/quit.h"

namespace tavrelin_core {
namespace {

std::stop_source& quit_source() {
    static std::stop_source source;
    return source;
}

}  // namespace

void begin_quit() { quit_source().request_stop(); }

bool quitting() { return quit_source().stop_requested(); }

std::stop_token quit_token() { return quit_source().get_token(); }

}  // namespace tavrelin_core
