/*
 * Builds the error text for an HTTP status: 500 and up is a server error, anything lower a client
 * error.
 */
#include "core/net/http.h"

namespace tavrelin_core::net {

std::string http_status_error(int status) {
    std::string const kind = status >= 500 ? "server error" : "client error";
    return "HTTP status " + kind + " (" + std::to_string(status) + ")";
}

}  // namespace tavrelin_core::net
