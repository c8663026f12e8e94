/*
 * Tests only_software_gl, which decides from a RenderProbe (the DRI device folder, the DRM sysfs
 * tree, the NVIDIA control device and an environment lookup) whether only software GL is
 * available. It also tests prepare_renderer_for_software_gl, which sets
 * WEBKIT_DISABLE_DMABUF_RENDERER to 1 on that answer. Each test builds its own tree under a
 * temporary folder and its own variable map, so the host's devices and settings never enter the
 * result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "shell/gtk/render_policy.h"

namespace {

namespace fs = std::filesystem;
using shell::gtk::only_software_gl;
using shell::gtk::RenderProbe;

// A stand-in /dev/dri and /sys/class/drm in a temporary folder, with an environment of its own.
class RenderPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        // The seed and the test's name give each test and each seeded run its own folder;
        // remove_all clears what an earlier run with the same seed left.
        m_root = fs::temp_directory_path() /
                 ("render-policy-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        // Only the sysfs folder is made: dev_dri stays absent until add_node or a test creates it,
        // which NoDriFolderMeansSoftware needs.
        fs::create_directories(m_root / "sys");
        m_probe.dev_dri = m_root / "dri";
        m_probe.sys_drm = m_root / "sys";
        m_probe.nvidia_control = m_root / "nvidiactl";
        // The lookup reads m_env alone, so GL variables set on the test machine cannot change an
        // answer.
        m_probe.env = [this](char const* name) -> std::optional<std::string> {
            auto found = m_env.find(name);
            if (found == m_env.end()) return std::nullopt;
            return found->second;
        };
    }
    void TearDown() override { fs::remove_all(m_root); }

    // A render node whose device is bound to `driver` (no link when empty).
    void add_node(std::string const& node, std::string const& driver) {
        fs::create_directories(m_probe.dev_dri);
        std::ofstream(m_probe.dev_dri / node).put('\0');
        auto device = m_root / "sys" / node / "device";
        fs::create_directories(device);
        // The target under drivers is never created, so the link dangles and names the driver only
        // by its last component.
        if (!driver.empty()) fs::create_directory_symlink(m_root / "drivers" / driver, device / "driver");
    }

    void set_env(std::string const& name, std::string const& value) {
        // emplace keeps an existing entry, so the old one is erased first to let set_env replace a
        // value.
        m_env.erase(name);
        m_env.emplace(name, value);
    }

    fs::path m_root;
    RenderProbe m_probe;
    std::map<std::string, std::string> m_env;
};

TEST_F(RenderPolicy, NoDriFolderMeansSoftware) { EXPECT_TRUE(only_software_gl(m_probe)); }

TEST_F(RenderPolicy, AnEmptyDriFolderMeansSoftware) {
    fs::create_directories(m_probe.dev_dri);
    std::ofstream(m_probe.dev_dri / "card0").put('\0');  // a display-only card, no render node
    EXPECT_TRUE(only_software_gl(m_probe));
}

TEST_F(RenderPolicy, ARenderNodeWithAGpuDriverKeepsTheDefault) {
    add_node("renderD128", "i915");
    EXPECT_FALSE(only_software_gl(m_probe));
}

TEST_F(RenderPolicy, VirtualNodesThatDrawNothingAreSoftware) {
    add_node("renderD128", "vgem");
    add_node("renderD129", "vkms");
    EXPECT_TRUE(only_software_gl(m_probe));
    add_node("renderD130", "amdgpu");
    EXPECT_FALSE(only_software_gl(m_probe));
}

TEST_F(RenderPolicy, ANodeOfAnUnknownDriverKeepsTheDefault) {
    add_node("renderD128", "");
    EXPECT_FALSE(only_software_gl(m_probe));
}

TEST_F(RenderPolicy, TheNvidiaControlDeviceKeepsTheDefault) {
    std::ofstream(m_probe.nvidia_control).put('\0');
    EXPECT_FALSE(only_software_gl(m_probe));
}

TEST_F(RenderPolicy, MesaToldToRenderInSoftwareWinsOverAGpu) {
    add_node("renderD128", "i915");
    // Only the value 1 forces software, and GALLIUM_DRIVER only when it names llvmpipe; the first
    // variable is erased so the Gallium cases are judged alone.
    set_env("LIBGL_ALWAYS_SOFTWARE", "1");
    EXPECT_TRUE(only_software_gl(m_probe));
    set_env("LIBGL_ALWAYS_SOFTWARE", "0");
    EXPECT_FALSE(only_software_gl(m_probe));
    m_env.erase("LIBGL_ALWAYS_SOFTWARE");
    set_env("GALLIUM_DRIVER", "llvmpipe");
    EXPECT_TRUE(only_software_gl(m_probe));
    set_env("GALLIUM_DRIVER", "iris");
    EXPECT_FALSE(only_software_gl(m_probe));
}

}  // namespace

// WebKit's DMA-BUF renderer is left out on a software-only machine, and only there; a value the
// environment already holds stays.
class RenderPolicyEnvironment : public RenderPolicy {
protected:
    static constexpr char const* kName = "WEBKIT_DISABLE_DMABUF_RENDERER";
    void SetUp() override {
        RenderPolicy::SetUp();
        // The pointer from getenv can go stale once unsetenv runs, so the value is copied first;
        // every test then starts with the variable unset.
        if (char const* value = std::getenv(kName)) m_saved = value;
        ::unsetenv(kName);
    }
    void TearDown() override {
        if (m_saved) ::setenv(kName, m_saved->c_str(), 1);
        else ::unsetenv(kName);
        RenderPolicy::TearDown();
    }
    std::optional<std::string> m_saved;
};

TEST_F(RenderPolicyEnvironment, SoftwareOnlyLeavesTheDmaBufRendererOut) {
    shell::gtk::prepare_renderer_for_software_gl(m_probe);
    ASSERT_NE(std::getenv(kName), nullptr);
    EXPECT_STREQ(std::getenv(kName), "1");
}

TEST_F(RenderPolicyEnvironment, AGpuKeepsTheDmaBufRenderer) {
    add_node("renderD128", "i915");
    shell::gtk::prepare_renderer_for_software_gl(m_probe);
    EXPECT_EQ(std::getenv(kName), nullptr);
}

TEST_F(RenderPolicyEnvironment, AValueAlreadySetStays) {
    ::setenv(kName, "0", 1);
    // The probe here sees no DRI folder and would choose software, yet the 0 already set is kept.
    shell::gtk::prepare_renderer_for_software_gl(m_probe);
    EXPECT_STREQ(std::getenv(kName), "0");
}
