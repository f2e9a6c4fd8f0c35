// vorn-text: fingerprint files and compare them, through the public C API only.
//
//   vorn-text fingerprint FILE...   one JSON object per line and file
//   vorn-text compare FILE FILE     the estimated similarity, 0 to 1
//
// FILE "-" is standard input. Errors name the file and make the exit status
// non-zero; a record is printed whole or not at all.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vorn_text.h"

namespace {

constexpr std::size_t kLanes = 128;
constexpr std::size_t kOverhead = 8 + 8 * kLanes;

void usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text fingerprint FILE...\n"
        "       vorn-text compare FILE FILE\n"
        "FILE may be - for standard input.\n"
        "fingerprint prints one JSON object per file: file, words, shingles,\n"
        "canonical_bytes and signature (128 lanes, 16 hex digits each).\n"
        "compare prints the fraction of agreeing signature lanes.\n",
        to);
}

std::optional<std::vector<std::uint8_t>> read_all(const std::string& name) {
    std::FILE* f = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "vorn-text: %s: cannot open: %s\n", name.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    std::vector<std::uint8_t> data;
    std::uint8_t buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    bool failed = std::ferror(f) != 0;
    int err = errno;
    if (f != stdin) std::fclose(f);
    if (failed) {
        std::fprintf(stderr, "vorn-text: %s: cannot read: %s\n", name.c_str(), std::strerror(err));
        return std::nullopt;
    }
    return data;
}

struct Fingerprint {
    std::uint32_t words = 0, shingles = 0;
    std::size_t canonical_bytes = 0;
    std::vector<std::uint64_t> lanes;
};

std::optional<Fingerprint> fingerprint_file(const std::string& name) {
    auto data = read_all(name);
    if (!data) return std::nullopt;
    std::uint8_t* buf = nullptr;
    std::size_t len = 0;
    std::int32_t status = vorn_text_fingerprint(data->data(), data->size(), &buf, &len);
    if (status == VORN_TEXT_ERR_UTF8) {
        std::fprintf(stderr, "vorn-text: %s: not well-formed UTF-8\n", name.c_str());
        return std::nullopt;
    }
    if (status != VORN_TEXT_OK) {
        std::fprintf(stderr, "vorn-text: %s: fingerprint failed with status %d\n", name.c_str(), status);
        return std::nullopt;
    }
    Fingerprint fp;
    auto be32 = [&](std::size_t at) {
        return std::uint32_t{buf[at]} << 24 | std::uint32_t{buf[at + 1]} << 16 | std::uint32_t{buf[at + 2]} << 8 |
               std::uint32_t{buf[at + 3]};
    };
    fp.words = be32(0);
    fp.shingles = be32(4);
    fp.canonical_bytes = len - kOverhead;
    for (std::size_t i = 0; i < kLanes; ++i) {
        const std::uint8_t* p = buf + len - 8 * kLanes + 8 * i;
        std::uint64_t v = 0;
        for (int b = 7; b >= 0; --b) v = v << 8 | p[b];
        fp.lanes.push_back(v);
    }
    vorn_text_free(buf, len);
    return fp;
}

// The length of the well-formed UTF-8 character at p (n bytes left), or 0.
std::size_t sequence_length(const std::uint8_t* p, std::size_t n) {
    std::uint8_t b = p[0];
    std::size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (len == 0 || len > n) return 0;
    std::uint8_t lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
    std::uint8_t hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
    if (len > 1 && (p[1] < lo || p[1] > hi)) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
    }
    return len;
}

// A JSON string; bytes that are not UTF-8 (file names may hold any) become U+FFFD.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        std::uint8_t c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            std::size_t len = sequence_length(p + i, n - i);
            if (len == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s, i, len);
                i += len;
            }
        }
    }
    return out + "\"";
}

int cmd_fingerprint(const std::vector<std::string>& files) {
    int failures = 0;
    for (const auto& name : files) {
        auto fp = fingerprint_file(name);
        if (!fp) {
            ++failures;
            continue;
        }
        std::string line = "{\"file\":" + json_string(name) + ",\"words\":" + std::to_string(fp->words) +
                           ",\"shingles\":" + std::to_string(fp->shingles) +
                           ",\"canonical_bytes\":" + std::to_string(fp->canonical_bytes) + ",\"signature\":[";
        for (std::size_t i = 0; i < kLanes; ++i) {
            char lane[20];
            std::snprintf(lane, sizeof lane, "%s\"%016llx\"", i == 0 ? "" : ",",
                          static_cast<unsigned long long>(fp->lanes[i]));
            line += lane;
        }
        line += "]}\n";
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "vorn-text: cannot write output: %s\n", std::strerror(errno));
            return 1;
        }
    }
    return failures == 0 ? 0 : 1;
}

int cmd_compare(const std::string& a_name, const std::string& b_name) {
    auto a = fingerprint_file(a_name);
    auto b = a ? fingerprint_file(b_name) : std::nullopt;
    if (!a || !b) return 1;
    double similarity = 0;
    if (vorn_text_jaccard(a->lanes.data(), kLanes, b->lanes.data(), kLanes, &similarity) != VORN_TEXT_OK) {
        std::fputs("vorn-text: comparison failed\n", stderr);
        return 1;
    }
    std::printf("%.17g\n", similarity);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        usage(args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "fingerprint" && !rest.empty()) return cmd_fingerprint(rest);
    if (args[0] == "compare" && rest.size() == 2) return cmd_compare(rest[0], rest[1]);
    usage(stderr);
    return 2;
}
