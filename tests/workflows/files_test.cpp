// The shared file operations (read_json, directories, atomic_bytes), the digest and the built-in manifest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/workflows/workflow_test_support.h"

namespace bw = bundled_workflows;
using namespace workflow_test;

// Each case either expects a parsed value or an exact error text. A read that parses only a
// leading value, such as "{} x" or "{} {}", must be refused with the metadata message instead of
// returning the first object. Trailing white space alone is accepted.
TEST(ReadJson, OneWholeValueOrTheRightMessage) {
    Tree tree;
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no file
        // Set when the read must succeed; when empty, `error` holds the whole text the failure
        // must carry.
        std::optional<Json> value;
        std::string error;
    };
    const Case cases[] = {
        {"object", R"({"a": [1, 2]})", Json{{"a", {1, 2}}}, ""},
        {"a scalar with white space after", "42 \n\t", Json(42), ""},
        {"missing file", std::nullopt, std::nullopt, "No such file or directory"},
        {"empty", "", std::nullopt, "Cannot read workflow update metadata"},
        {"trailing text", "{} x", std::nullopt, "Cannot read workflow update metadata"},
        {"two values", "{} {}", std::nullopt, "Cannot read workflow update metadata"},
        {"half written", R"({"status": "runn)", std::nullopt, "Cannot read workflow update metadata"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one path, so each pass removes the previous case's file first. Without
        // the remove, the "missing file" case would read the object left by an earlier case.
        auto path = tree.root / "value.json";
        fs::remove(path);
        if (c.content) put(path, *c.content);
        auto read = bw::read_json(path);
        if (c.value) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *c.value);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }
    // The path exists but is a folder. This gives a message built from the path itself, unlike the
    // bare system text returned for a missing file.
    auto folder = bw::read_json(tree.root);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), tree.root.string() + " is not a regular file");
}

// A regular file and a fifo sit beside the two subfolders, so the listing must check each entry's
// type rather than just skip regular files.
TEST(Directories, ListsSubfoldersOnlyAndRefusesLinks) {
    Tree tree;
    auto top = tree.root / "top";
    EXPECT_EQ(bw::directories(top), std::vector<fs::path>{});  // missing: nothing, no error

    fs::create_directories(top / "a");
    fs::create_directories(top / "b");
    put(top / "file", "x");
    ::mkfifo((top / "fifo").c_str(), 0600);
    auto listed = bw::directories(top);
    ASSERT_TRUE(listed) << listed.error();
    // A sorted copy is compared because the test does not rely on the order in which entries come
    // back.
    auto sorted = *listed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<fs::path>{top / "a", top / "b"}));

    // The listed folder itself may be a link.
    fs::create_directory_symlink(top, tree.root / "alias");
    EXPECT_TRUE(bw::directories(tree.root / "alias"));

    // A link among the entries, whatever it points to, ends the listing.
    for (auto target : {top / "a", tree.root / "nowhere", top / "file"}) {
        SCOPED_TRACE(target.string());
        // Each pass creates the link under the same name and removes it at the end. A left-over
        // link would make the next create_symlink throw. The three targets are a folder, a path
        // that does not exist, and a file; all three must end the listing.
        fs::create_symlink(target, top / "link");
        auto linked = bw::directories(top);
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error(), "Linked workflow directories cannot be checked for updates");
        fs::remove(top / "link");
    }

    // A regular file in place of the folder is an error carrying the system text, while a missing
    // folder was an empty list.
    auto not_folder = bw::directories(top / "file");
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(not_folder.error(), "Not a directory");
}

// The old content is longer than the new. Reading back exactly "new" shows the file was replaced
// rather than partly overwritten.
TEST(AtomicBytes, ReplacesInOneRenameWithMode0600AndLeavesNoTemporary) {
    Tree tree;
    auto target = tree.root / "installed.json";
    put(target, "old content that is longer");
    // The mode starts as 0744, so the later 0600 check proves atomic_bytes sets the mode instead
    // of keeping the old one.
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(bw::atomic_bytes(target, "new"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(temporaries(tree.root).empty());

    // Under a restrictive umask the file still ends up exactly 0600.
    auto old_mask = ::umask(0077);
    // The umask is restored right after the call so later tests in the same process are not
    // affected. The large payload checks that the whole buffer is written.
    ASSERT_TRUE(bw::atomic_bytes(tree.root / "fresh", std::string(100000, 'z')));
    ::umask(old_mask);
    EXPECT_EQ(slurp(tree.root / "fresh"), std::string(100000, 'z'));
    EXPECT_EQ(mode_of(tree.root / "fresh"), 0600u);
}

TEST(AtomicBytes, FailuresGiveTheirTextsAndRemoveTheTemporary) {
    Tree tree;
    // The target is a folder: the rename fails.
    fs::create_directories(tree.root / "folder" / "inside");
    auto onto_folder = bw::atomic_bytes(tree.root / "folder", "x");
    ASSERT_FALSE(onto_folder);
    // The text pairs the system description with its error number in parentheses.
    EXPECT_EQ(onto_folder.error(), "failed to persist temporary file: Is a directory (os error 21)");
    EXPECT_TRUE(temporaries(tree.root).empty());

    // The folder does not exist: the creation fails, naming the temporary file in quotes.
    auto missing = bw::atomic_bytes(tree.root / "absent" / "file", "x");
    ASSERT_FALSE(missing);
    // The temporary name is the folder plus ".tmp" and six more characters that vary. The check
    // fixes the prefix and then only the length: the prefix, six characters, and the closing
    // quote.
    std::string const expected_start =
        "No such file or directory (os error 2) at path \"" + (tree.root / "absent").string() + "/.tmp";
    EXPECT_TRUE(missing.error().starts_with(expected_start)) << missing.error();
    EXPECT_EQ(missing.error().size(), (expected_start + "XXXXXX\"").size());
    // A failed write must not create the missing parent folder.
    EXPECT_FALSE(fs::exists(tree.root / "absent"));

    // Empty, root and double-slash paths have no folder to write into. All three are refused with
    // one message before anything is created.
    for (auto const* path : {"", "/", "//"}) {
        SCOPED_TRACE(path);
        auto none = bw::atomic_bytes(path, "x");
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error(), "Missing workflow directory");
    }
}

// The inputs cover empty input, a message spanning two blocks, a million bytes, and non-text bytes
// starting with a zero byte. The last shows the input is taken by its length, not read up to the
// first zero.
TEST(Digest, IsLowerCaseSha256) {
    struct Case {
        std::string bytes;
        std::string_view digest;
    };
    Case const cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        // Two blocks, the padding in the second.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Many blocks, and bytes that are not text.
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
    for (auto const& c : cases) {
        // The trace prints the input's size rather than its bytes, since the million-byte and
        // binary inputs would be unreadable.
        SCOPED_TRACE(c.bytes.size());
        EXPECT_EQ(bw::sha256_hex(c.bytes), c.digest);
    }
}

// The built-in manifest must parse, and its digest must be 64 lowercase hex characters. Rendering
// it again through manifest_for must reproduce the text exactly, so key order and spacing are
// fixed.
TEST(Release, TheBuiltInManifestHasItsFixedFormAndReadsBack) {
    auto text = std::string(bw::release_manifest());
    auto release = bw::read_release(text);
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->package, "@tavrelin/short-drama-workflow");
    EXPECT_EQ(release->version, "0.7.0-local.20261019.1");
    EXPECT_EQ(release->file, "tavrelin-short-drama-workflow-0.7.0-local.20261019.1.tgz");
    EXPECT_EQ(release->sha256.size(), 64u);
    EXPECT_EQ(release->sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text, manifest_for(release->file, release->sha256));
}

TEST(Release, ReadsStrictly) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        {"other keys ignored", R"({"extra":1,"package":"p","version":"v","file":"f","sha256":"s"})", ""},
        {"a key twice", R"({"package":"p","package":"q","version":"v","file":"f","sha256":"s"})",
         "duplicate key \"package\""},
        {"a key missing", R"({"package":"p","version":"v","file":"f"})", "missing field `sha256`"},
        {"not a text", R"({"package":"p","version":1,"file":"f","sha256":"s"})", "invalid type: number, expected a string"},
        {"not an object", R"(["p","v","f","s"])", "invalid type: array, expected struct Release"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto release = bw::read_release(c.text);
        // One comparison covers both outcomes. A successful read maps to an empty string, which
        // matches the cases whose expected error is empty.
        EXPECT_EQ(release ? std::string() : release.error(), c.error);
    }
    // Truncated JSON only has to fail; its message is not checked.
    EXPECT_FALSE(bw::read_release("{").has_value());
}
