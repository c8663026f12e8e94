// The single-instance listener's framing and message decoder, through a real first instance: each
// input is sent as a later launch's whole connection. A message that is answered must be exactly
// what its bytes say; an exactly framed, well-formed message must be answered.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "shell/single_instance.h"
#include "tests/fuzz/fuzz_check.h"

namespace fs = std::filesystem;
namespace single_instance = shell::single_instance;

namespace {

constexpr std::size_t kHeaderBytes = 4;  // the body's length, big-endian

struct Listener {
    fs::path folder;
    std::unique_ptr<single_instance::Primary> primary;
    std::mutex mutex;
    std::optional<single_instance::Message> received;
};

Listener& listener() {
    static Listener* const made = [] {
        auto* made = new Listener;
        std::string pattern = (fs::temp_directory_path() / "tavrelin-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        made->folder = pattern;
        auto folder = single_instance::private_folder(made->folder);
        if (!folder) std::abort();
        auto acquired = single_instance::acquire(*folder, "fuzz", {});
        if (!acquired || !std::holds_alternative<std::unique_ptr<single_instance::Primary>>(*acquired)) std::abort();
        made->primary = std::move(std::get<std::unique_ptr<single_instance::Primary>>(*acquired));
        made->primary->listen([made](single_instance::Message message) {
            std::lock_guard lock(made->mutex);
            made->received = std::move(message);
        });
        std::atexit([] {
            listener().primary.reset();
            std::error_code ignored;
            fs::remove_all(listener().folder, ignored);
        });
        return made;
    }();
    return *made;
}

// Sends `bytes` as one connection and answers whether the instance said it handled them.
bool send_connection(std::string_view bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto path = (listener().folder / "fuzz.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    for (std::size_t sent = 0; sent < bytes.size();) {
        auto wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;  // the instance dropped the connection early
        sent += static_cast<std::size_t>(wrote);
    }
    ::shutdown(fd, SHUT_WR);
    char answer = 0;
    // libFuzzer's timeout alarm interrupts calls that wait.
    ssize_t got = 0;
    do got = ::recv(fd, &answer, 1, 0);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    return got == 1;
}

}  // namespace

TAVRELIN_FUZZ_TARGET {
    auto input = fuzz_check::text(data, size);
    auto& instance = listener();
    {
        std::lock_guard lock(instance.mutex);
        instance.received.reset();
    }
    bool const handled = send_connection(input);

    std::size_t length = 0;
    for (std::size_t i = 0; i < kHeaderBytes && i < size; ++i) length = (length << 8) | data[i];
    bool const framed = size >= kHeaderBytes && size == kHeaderBytes + length;
    bool const well_formed = framed && length > 0 && input.back() == '\0';
    if (well_formed && size <= single_instance::kMaxMessageBytes) FUZZ_EXPECT(handled);
    if (!handled) return 0;

    std::lock_guard lock(instance.mutex);
    FUZZ_EXPECT(instance.received.has_value());
    FUZZ_EXPECT(size >= kHeaderBytes + length);
    std::string body = instance.received->cwd + '\0';
    for (auto const& arg : instance.received->args) body.append(arg).push_back('\0');
    FUZZ_EXPECT(body == input.substr(kHeaderBytes, length));
    return 0;
}
