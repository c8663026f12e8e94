// tavrelin-mkcatalogue [--include-dev] WEB_DIR OUT_DIR
//
// Builds the embedded asset catalogue from the web folder: every regular file becomes one brotli
// stream in OUT_DIR/catalogue.bin; OUT_DIR/catalogue_index.cpp holds the sorted table of
// {key, offset, size} and defines asset_catalogue::embedded(); OUT_DIR/catalogue.S pulls the
// streams into .rodata with .incbin. An output is rewritten only when its content changes, so an
// unchanged web folder relinks nothing.
//
// The folder dev/ at the top of the web folder holds what only test builds serve (the page's
// self-test); it is left out unless --include-dev is given, so the program's own catalogue never
// carries it.
//
// The build fails when the folder has no index.html, when a file that index.html loads by a
// relative URL is missing, or when a stream does not decompress back to its file.

#include "core/base/result.h"
#include "core/fs/atomic_file.h"
#include "core/fs/file_io.h"
#include "core/fs/os_error.h"
#include "src/catalogue/asset_catalogue.h"
#include "tools/mkcatalogue/html_refs.h"

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using tavrelin_core::fail;
using tavrelin_core::Result;

namespace {

// Quality 11 gives the smallest streams; the cost is paid once per change of the web folder,
// while decompression speed does not depend on the quality. The window is brotli's default
// (4 MiB), which bounds the decoder's memory per request.
constexpr int brotli_quality = BROTLI_MAX_QUALITY;
constexpr int brotli_window = BROTLI_DEFAULT_WINDOW;

struct File {
    std::string key;
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> stream;
    std::size_t offset = 0;
};

Result<std::vector<std::uint8_t>> read_file(const fs::path& path) {
    auto bytes = tavrelin_core::read_whole_bytes(path);
    if (!bytes) {
        auto step = bytes.error().kind == tavrelin_core::ReadError::Kind::Open ? "cannot open " : "cannot read ";
        return fail(step + path.string());
    }
    return std::move(*bytes);
}

// The top-level folder of test-only files.
constexpr std::string_view dev_folder = "dev";

Result<std::vector<File>> collect(const fs::path& web_dir, bool include_dev) {
    std::error_code ec;
    if (!fs::is_directory(web_dir, ec)) return fail("web folder " + web_dir.string() + " is not a directory");
    std::vector<File> files;
    // Symbolic links are refused rather than followed: a link could pull any file of the build
    // machine into the program.
    fs::recursive_directory_iterator it(web_dir, fs::directory_options::none, ec);
    if (ec) return fail("cannot read " + web_dir.string() + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return fail("cannot read " + web_dir.string() + ": " + ec.message());
        const fs::directory_entry& entry = *it;
        const fs::path relative = entry.path().lexically_relative(web_dir);
        if (entry.is_symlink(ec)) return fail("symbolic link in the web folder is not allowed: " + relative.string());
        if (entry.is_directory(ec)) {
            if (!include_dev && it.depth() == 0 && relative.generic_string() == dev_folder) it.disable_recursion_pending();
            continue;
        }
        if (!entry.is_regular_file(ec)) return fail("not a regular file: " + relative.string());
        File file;
        file.key = "/" + relative.generic_string();
        file.plain = TRY(read_file(entry.path()));
        files.push_back(std::move(file));
    }
    if (ec) return fail("cannot read " + web_dir.string() + ": " + ec.message());
    // std::string compares as unsigned bytes, the order the reader's binary search expects.
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
    return files;
}

Result<void> check_entry_page(const std::vector<File>& files) {
    auto find = [&](std::string_view key) -> const File* {
        auto it = std::lower_bound(files.begin(), files.end(), key,
                                   [](const File& f, std::string_view k) { return f.key < k; });
        return it != files.end() && it->key == key ? &*it : nullptr;
    };
    const File* index = find("/index.html");
    if (index == nullptr) return fail("the web folder has no index.html");
    const std::string_view html(reinterpret_cast<const char*>(index->plain.data()), index->plain.size());
    std::string missing;
    for (const std::string& url : mkcatalogue::resource_urls(html)) {
        const std::optional<std::string> key = mkcatalogue::url_to_key(url);
        if (key && find(*key) == nullptr) missing += "\n  \"" + url + "\" (" + *key + ")";
    }
    if (!missing.empty()) return fail("index.html references files that are not in the web folder:" + missing);
    return {};
}

Result<void> compress(File& file) {
    std::size_t capacity = BrotliEncoderMaxCompressedSize(file.plain.size());
    if (capacity == 0) return fail(file.key + " is too large to compress");
    file.stream.resize(capacity);
    std::size_t written = capacity;
    if (!BrotliEncoderCompress(brotli_quality, brotli_window, BROTLI_MODE_GENERIC, file.plain.size(),
                               file.plain.data(), &written, file.stream.data())) {
        return fail("brotli could not compress " + file.key);
    }
    file.stream.resize(written);
    // Read it back with the program's own reader before it is built in.
    const std::optional<std::vector<std::uint8_t>> back = asset_catalogue::decompress(file.stream);
    if (!back || *back != file.plain) return fail("the compressed form of " + file.key + " does not decompress to the file");
    return {};
}

// A C++ string literal for arbitrary bytes: anything but printable ASCII, and the quote,
// backslash and question mark, as three-digit octal escapes.
std::string cpp_literal(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '?') {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

std::string asm_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

std::string index_source(const std::vector<File>& files, std::size_t total) {
    std::string out =
        "// Generated by tavrelin-mkcatalogue from the web folder; do not edit.\n"
        "#include \"src/catalogue/asset_catalogue.h\"\n"
        "\n"
        "#include <array>\n"
        "#include <cstddef>\n"
        "#include <cstdint>\n"
        "#include <string_view>\n"
        "\n"
        "extern \"C\" const std::uint8_t tavrelin_catalogue_data[" + std::to_string(total) + "];\n"
        "\n"
        "namespace asset_catalogue {\n"
        "namespace {\n"
        "\n"
        "using namespace std::string_view_literals;\n"
        "\n"
        "struct Record {\n"
        "    std::string_view key;\n"
        "    std::size_t offset;\n"
        "    std::size_t size;\n"
        "};\n"
        "\n"
        "constexpr Record records[] = {\n";
    for (const File& file : files) {
        out += "    {" + cpp_literal(file.key) + "sv, " + std::to_string(file.offset) + ", " +
               std::to_string(file.stream.size()) + "},\n";
    }
    out +=
        "};\n"
        "\n"
        "constexpr std::array<Entry, std::size(records)> make_entries() {\n"
        "    std::array<Entry, std::size(records)> entries{};\n"
        "    for (std::size_t i = 0; i < entries.size(); ++i) {\n"
        "        entries[i] = {records[i].key, {tavrelin_catalogue_data + records[i].offset, records[i].size}};\n"
        "    }\n"
        "    return entries;\n"
        "}\n"
        "\n"
        "constinit const std::array<Entry, std::size(records)> entries = make_entries();\n"
        "constinit const Catalogue catalogue{entries};\n"
        "\n"
        "}  // namespace\n"
        "\n"
        "const Catalogue& embedded() { return catalogue; }\n"
        "\n"
        "}  // namespace asset_catalogue\n";
    return out;
}

std::string assembly_source(const fs::path& bin, std::size_t total) {
    return "// Generated by tavrelin-mkcatalogue: the catalogue's brotli streams as read-only data.\n"
           "    .section .rodata\n"
           "    .balign 16\n"
           "    .globl tavrelin_catalogue_data\n"
           "    .hidden tavrelin_catalogue_data\n"
           "    .type tavrelin_catalogue_data, @object\n"
           "tavrelin_catalogue_data:\n"
           "    .incbin " + asm_string(bin.string()) + "\n"
           "    .size tavrelin_catalogue_data, . - tavrelin_catalogue_data\n"
           "    .balign 8\n"
           "    .globl tavrelin_catalogue_size\n"
           "    .hidden tavrelin_catalogue_size\n"
           "    .type tavrelin_catalogue_size, @object\n"
           "tavrelin_catalogue_size:\n"
           "    .quad " + std::to_string(total) + "\n"
           "    .size tavrelin_catalogue_size, 8\n"
           "    .section .note.GNU-stack,\"\",@progbits\n";
}

// The tool's texts of a failed replace: "cannot replace {path}: {reason}" for the rename, else
// "cannot write {temporary file}".
std::string replace_error(tavrelin_core::ReplaceFailure const& failure) {
    if (failure.step == tavrelin_core::ReplaceStep::Rename)
        return "cannot replace " + failure.target.string() + ": " +
               tavrelin_core::os_error_text(failure.error_number, tavrelin_core::OsErrorFormat::Plain);
    return "cannot write " + failure.temporary.string();
}

// Replaces `path` with `content` unless it already holds exactly that.
Result<void> write_if_changed(const fs::path& path, std::string_view content) {
    auto existing = tavrelin_core::read_whole(path, {.regular_only = true, .max_bytes = content.size()});
    if (existing && *existing == content) return {};
    // Build outputs: not flushed to disk, a build after a crash writes them again.
    return tavrelin_core::atomic_replace(path, content,
                                         tavrelin_core::ReplaceOptions{.durability = tavrelin_core::Durability::NoFlush,
                                                                       .error_text = replace_error});
}

Result<void> build(const fs::path& web_dir, const fs::path& out_dir, bool include_dev) {
    std::vector<File> files = TRY(collect(web_dir, include_dev));
    TRY(check_entry_page(files));

    std::string blob;
    std::size_t plain_total = 0;
    for (File& file : files) {
        TRY(compress(file));
        file.offset = blob.size();
        blob.append(reinterpret_cast<const char*>(file.stream.data()), file.stream.size());
        plain_total += file.plain.size();
    }

    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec) return fail("cannot create " + out_dir.string() + ": " + ec.message());
    const fs::path bin = fs::absolute(out_dir, ec) / "catalogue.bin";
    if (ec) return fail("cannot resolve " + out_dir.string() + ": " + ec.message());
    TRY(write_if_changed(bin, blob));
    TRY(write_if_changed(out_dir / "catalogue_index.cpp", index_source(files, blob.size())));
    TRY(write_if_changed(out_dir / "catalogue.S", assembly_source(bin, blob.size())));
    std::printf("asset catalogue: %zu files, %zu bytes stored, %zu bytes plain\n", files.size(), blob.size(),
                plain_total);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const bool include_dev = argc == 4 && std::string_view(argv[1]) == "--include-dev";
    if (argc != (include_dev ? 4 : 3)) {
        std::fprintf(stderr, "usage: tavrelin-mkcatalogue [--include-dev] WEB_DIR OUT_DIR\n");
        return 2;
    }
    Result<void> result = build(argv[argc - 2], argv[argc - 1], include_dev);
    if (!result) {
        std::fprintf(stderr, "tavrelin-mkcatalogue: error: %s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
