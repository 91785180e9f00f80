#pragma once

// Test fixtures: a temporary folder, and minisign keys and signatures made by Debian's minisign
// (LT_MINISIGN) with a throwaway key pair, so the checks meet signatures made by the real tool.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lt::updater::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lt-updater-XXXXXX");
        path_ = ::mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

/// A key pair made by minisign in `folder`; signs files with it.
class MinisignTool {
public:
    MinisignTool(std::filesystem::path folder, std::string name)
        : pub_(folder / (name + ".pub")), key_(folder / (name + ".key")) {
        run(fmt::format("-G -W -p '{}' -s '{}'", pub_.string(), key_.string()));
    }

    /// The public-key file's text.
    std::string public_key_file() const { return read_text(pub_); }
    /// The configured form: Base64 of the public-key file.
    std::string public_key_base64() const { return base64(public_key_file()); }

    /// The ".minisig" text of `file`, prehashed unless `legacy`.
    std::string sign(const std::filesystem::path& file, std::string_view trusted_comment,
                     bool legacy = false) const {
        const std::filesystem::path sig = file.string() + ".minisig";
        run(fmt::format("-S {} -s '{}' -m '{}' -x '{}' -t '{}'", legacy ? "-l" : "", key_.string(),
                        file.string(), sig.string(), trusted_comment));
        return read_text(sig);
    }

private:
    static void run(const std::string& args) {
        const std::string command =
            fmt::format("'{}' {} </dev/null >/dev/null 2>&1", LT_MINISIGN, args);
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::filesystem::path pub_, key_;
};

}  // namespace lt::updater::testing
