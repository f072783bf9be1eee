// SPDX-License-Identifier: MIT
// A regular expression (ECMAScript) over lines of text. std::regex's
// templates cost several seconds of compile time in every file that
// instantiates them; behind this class they are compiled once
// (text_pattern.cpp, in zulo-test-support).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zulo::test {

class TextPattern {
public:
    explicit TextPattern(const std::string &pattern);
    ~TextPattern();
    TextPattern(const TextPattern &) = delete;
    TextPattern &operator=(const TextPattern &) = delete;

    // The whole text matched: [0] the text, [1]... the groups; empty when it
    // does not match.
    std::vector<std::string> match(const std::string &text) const;
    // The same for the first match anywhere in the text.
    std::vector<std::string> search(const std::string &text) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

} // namespace zulo::test
