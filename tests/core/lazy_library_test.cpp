/*
 * Tests LazyLibrary, which opens a shared library by name through dlopen and looks up its
 * functions. A missing library or function answers null and writes a message to stderr, only once
 * for a library that cannot load. Threads asking at the same time all get one address.
 */
#include "core/base/lazy_library.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

using tavrelin_core::LazyLibrary;

TEST(LazyLibrary, FindsAFunctionOfALibraryTheProgramDoesNotLinkAndCallsIt) {
    // libz is mapped already (GLib needs it); dlopen finds it by its ABI name all the same.
    LazyLibrary library("libz.so.1");
    // decltype(zlibVersion) takes the signature from zlib.h. The library's answer must equal the
    // header's ZLIB_VERSION.
    auto* version = library.function<decltype(zlibVersion)>("zlibVersion");
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version(), ZLIB_VERSION);
}

TEST(LazyLibrary, AMissingLibraryOrFunctionAnswersNullAndSaysSoOnce) {
    LazyLibrary missing("libtavrelin-no-such-library.so.7");
    testing::internal::CaptureStderr();
    EXPECT_EQ(missing.symbol("anything"), nullptr);
    EXPECT_EQ(missing.symbol("anything_else"), nullptr);
    auto said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("cannot load libtavrelin-no-such-library.so.7"), std::string::npos) << said;
    // This looks for a second "cannot load" after the first. Two lookups in a missing library must
    // report the failure once.
    EXPECT_EQ(said.find("cannot load", said.find("cannot load") + 1), std::string::npos) << "said twice: " << said;

    LazyLibrary zlib("libz.so.1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(zlib.symbol("tavrelin_no_such_function"), nullptr);
    said = testing::internal::GetCapturedStderr();
    // A library that loads but lacks the name gets a different message, naming both the library
    // and the function.
    EXPECT_NE(said.find("libz.so.1 has no function tavrelin_no_such_function"), std::string::npos) << said;
}

TEST(LazyLibrary, ThreadsThatAskAtOnceOpenItOnceAndGetOneAddress) {
    LazyLibrary library("libz.so.1");
    std::vector<void*> found(16);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < found.size(); ++i)
            threads.emplace_back([&, i] { found[i] = library.symbol("crc32"); });
    }
    std::set<void*> distinct(found.begin(), found.end());
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_NE(*distinct.begin(), nullptr);
}

}  // namespace
