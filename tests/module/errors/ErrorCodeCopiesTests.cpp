#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "pell/ModuleErrorCodes.h"

// The JavaScript binding cannot include the catalogue, so its copies of the codes the module
// raises are read here and held against it: the CommonJS `codes` object and its declaration.
namespace pell {
namespace {

using CodeTable = std::map<std::string, std::int64_t>;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// PermissionDenied -> PERMISSION_DENIED, the binding's spelling of a code's name.
std::string constantName(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (std::isupper(static_cast<unsigned char>(c)) && !out.empty()) out += '_';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

CodeTable raisedCodes() {
    CodeTable table;
    for (const auto& entry : kModuleErrors)
        if (entry.use == ModuleErrorUse::Raised) table[constantName(entry.name)] = codeOf(entry.code);
    return table;
}

// The NAME: code pairs inside the first match of `block` in `text`.
CodeTable codesIn(const std::string& text, const std::regex& block) {
    std::smatch found;
    if (!std::regex_search(text, found, block)) return {};
    CodeTable table;
    const std::string body = found[1];
    const std::regex pair(R"(([A-Z_]+)\s*:\s*(\d+))");
    for (std::sregex_iterator it(body.begin(), body.end(), pair), end; it != end; ++it)
        table[(*it)[1]] = std::stoll((*it)[2]);
    return table;
}

struct Copy {
    const char* file;
    const char* block;  // a pattern whose first group is the codes' braces
};

class BindingCodes : public ::testing::TestWithParam<Copy> {};

TEST_P(BindingCodes, ListExactlyTheCodesTheModuleRaisesUnderTheirNames) {
    const std::string text = readFile(std::string(PELL_NODE_BINDING_DIR) + "/" + GetParam().file);
    ASSERT_FALSE(text.empty()) << GetParam().file;
    const CodeTable copy = codesIn(text, std::regex(GetParam().block));
    ASSERT_FALSE(copy.empty()) << "no codes found in " << GetParam().file;
    EXPECT_EQ(copy, raisedCodes()) << GetParam().file;
}

INSTANTIATE_TEST_SUITE_P(
    Copies, BindingCodes,
    ::testing::Values(Copy{"lib/errors.js", R"(const codes = Object\.freeze\(\{([^}]*)\}\))"},
                      Copy{"index.d.ts", R"(export declare const codes: \{([^}]*)\})"}),
    [](const auto& p) { return std::string(p.index == 0 ? "CommonJs" : "Declarations"); });

TEST(ModuleErrorCodes, TheModuleRaisesPermissionDeniedAndCaptureStartFailed) {
    EXPECT_EQ(raisedCodes(), (CodeTable{{"PERMISSION_DENIED", 9010002}, {"CAPTURE_START_FAILED", 9010023}}));
    EXPECT_EQ(findModuleError(9010023)->gloss, "capture failed to start");
    EXPECT_EQ(findModuleError(9010004), nullptr);
}

}  // namespace
}  // namespace pell
