// SPDX-License-Identifier: MIT
#include "text_pattern.h"

#include <regex>

namespace zulo::test {

// The constructor compiles the pattern, throwing std::regex_error if it is malformed; match and
// search run the stored regex and copy a hit's groups into strings through groups_of.
struct TextPattern::Compiled {
    std::regex regex;
};

namespace {

std::vector<std::string> groups_of(const std::smatch &m)
{
    std::vector<std::string> groups;
    // A group that took no part in the match gives an empty string, so the indices stay those of
    // the pattern.
    for (const auto &group : m)
        groups.push_back(group.str());
    return groups;
}

} // namespace

TextPattern::TextPattern(const std::string &pattern) : compiled_(new Compiled{std::regex(pattern)}) {}

// Defaulted here, where Compiled is complete, because unique_ptr needs that to delete it.
TextPattern::~TextPattern() = default;

std::vector<std::string> TextPattern::match(const std::string &text) const
{
    std::smatch m;
    return std::regex_match(text, m, compiled_->regex) ? groups_of(m) : std::vector<std::string>{};
}

std::vector<std::string> TextPattern::search(const std::string &text) const
{
    std::smatch m;
    return std::regex_search(text, m, compiled_->regex) ? groups_of(m) : std::vector<std::string>{};
}

} // namespace zulo::test
