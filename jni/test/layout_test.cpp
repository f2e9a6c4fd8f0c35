// The stream's layout as the Java classes mirror it agrees with the C
// header's macros: the constants of the compiled class, read with javap.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>

#include "vorn_text.h"

namespace {

std::map<std::string, long> class_constants(const std::string& class_name) {
    const std::string command = "'" VORN_JAVAP "' -p -constants -cp '" VORN_JAR "' " + class_name;
    std::map<std::string, long> constants;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return constants;
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    const std::regex constant(R"(static final int (\w+) = (-?\d+);)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), constant); it != std::sregex_iterator(); ++it) {
        constants[(*it)[1]] = std::stol((*it)[2]);
    }
    return constants;
}

TEST(Layout, JavaClassesMirrorTheCHeader) {
    auto fingerprint = class_constants("hash.vorn.text.Fingerprint");
    EXPECT_EQ(fingerprint["SIGNATURE_LANES"], VORN_TEXT_SIGNATURE_LANES);
    EXPECT_EQ(fingerprint["LANE_BYTES"], VORN_TEXT_LANE_BYTES);
    EXPECT_EQ(fingerprint["STREAM_OVERHEAD"], VORN_TEXT_STREAM_OVERHEAD);
    EXPECT_EQ(VORN_TEXT_STREAM_OVERHEAD, 8 + VORN_TEXT_SIGNATURE_LANES * VORN_TEXT_LANE_BYTES);
}

}  // namespace
