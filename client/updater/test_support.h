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

#include "tests/support/files.h"

namespace lt::updater::testing {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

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
