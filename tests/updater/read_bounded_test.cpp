#include <gtest/gtest.h>

#include <deque>

#include "native/updater/http.h"

namespace tavrelin_updater {
namespace {

// A response that hands out scripted frames; an empty frame stands for a receive error.
class ScriptedResponse final : public HttpResponse {
public:
    ScriptedResponse(std::optional<std::uint64_t> declared, std::vector<std::vector<std::uint8_t>> frames)
        : m_declared(declared), m_frames(frames.begin(), frames.end()) {}

    int status() const override { return 200; }
    std::optional<std::string> header(std::string_view) const override { return std::nullopt; }
    std::optional<std::uint64_t> content_length() const override { return m_declared; }
    tavrelin_core::Result<std::optional<std::vector<std::uint8_t>>> next_frame() override {
        ++frames_read;
        if (m_frames.empty()) return std::nullopt;
        auto frame = std::move(m_frames.front());
        m_frames.pop_front();
        if (frame.empty()) return tavrelin_core::fail("connection reset by peer");
        return frame;
    }

    int frames_read = 0;

private:
    std::optional<std::uint64_t> m_declared;
    std::deque<std::vector<std::uint8_t>> m_frames;
};

std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t value) { return std::vector<std::uint8_t>(count, value); }

TEST(ReadBounded, ReadsBodiesUpToTheLimitAndNoFurther) {
    constexpr char kTooLarge[] = "update response exceeds expected size";
    struct Case {
        char const* name;
        std::optional<std::uint64_t> declared;
        std::vector<std::vector<std::uint8_t>> frames;
        std::string error;  // empty: the whole body comes back
        int frames_read;
    };
    Case const cases[] = {
        {"declared and exactly at the limit", 10, {bytes(4, 1), bytes(6, 2)}, "", 3},
        {"undeclared, under the limit", std::nullopt, {bytes(3, 1)}, "", 2},
        {"empty body", 0, {}, "", 1},
        {"declared over the limit: nothing read", 11, {bytes(11, 1)}, kTooLarge, 0},
        {"undeclared, grows past the limit", std::nullopt, {bytes(6, 1), bytes(5, 2)}, kTooLarge, 2},
        {"declared under, sends more", 4, {bytes(4, 1), bytes(7, 2)}, kTooLarge, 2},
        {"receive error passes its text on", std::nullopt, {bytes(2, 1), {}}, "connection reset by peer", 2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedResponse response(c.declared, c.frames);
        auto const body = read_bounded(response, 10);
        EXPECT_EQ(response.frames_read, c.frames_read);
        if (c.error.empty()) {
            ASSERT_TRUE(body.has_value()) << body.error();
            std::vector<std::uint8_t> expected;
            for (auto const& frame : c.frames) expected.insert(expected.end(), frame.begin(), frame.end());
            EXPECT_EQ(*body, expected);
        } else {
            ASSERT_FALSE(body.has_value());
            EXPECT_EQ(body.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace tavrelin_updater
