/*
 * Runs validUtf8 over pairs of input and expected output. A byte that belongs to no well-formed
 * character must come out as one replacement character, so a surrogate's three bytes give three,
 * and the rest must stay as it was. The result is then dumped as JSON, which by default throws on
 * invalid UTF-8.
 */
#include "platform/Utf8.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ostream>

namespace mirava {
namespace {

struct Utf8Case {
  std::string text;
  std::string valid;
  friend std::ostream& operator<<(std::ostream& out, const Utf8Case& c) {
    // The unsigned type matters: a signed 0xFF would widen to -1 and print as ffffffff.
    for (unsigned char byte : c.text) out << "\\x" << std::hex << static_cast<int>(byte);
    return out;
  }
};

class ValidUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(ValidUtf8, ReplacesEachMalformedByteAndKeepsTheRest) {
  const std::string valid = validUtf8(GetParam().text);
  EXPECT_EQ(valid, GetParam().valid);
  EXPECT_NO_THROW((void)nlohmann::json(valid).dump()) << "what comes out can always be written";
}

const std::string kReplacement = "\xEF\xBF\xBD";

// "a\xFF" is split from "b" because a hex escape would take the b as one more digit. The text with
// a null needs its length, 6, or it would end after "nul".
INSTANTIATE_TEST_SUITE_P(
    Texts, ValidUtf8,
    ::testing::Values(Utf8Case{"", ""}, Utf8Case{"Bob's iPad", "Bob's iPad"},
                      Utf8Case{"平板 \xF0\x9F\x98\x80", "平板 \xF0\x9F\x98\x80"},  // CJK and an emoji stay
                      Utf8Case{"a\xFF" "b", "a" + kReplacement + "b"},       // a byte that never starts a character
                      Utf8Case{"\xC3(", kReplacement + "("},                 // a lead without its continuation
                      Utf8Case{"\x80", kReplacement},                        // a stray continuation
                      Utf8Case{"\xC0\xAF", kReplacement + kReplacement},     // an overlong "/"
                      Utf8Case{"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // a surrogate
                      Utf8Case{"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
                      Utf8Case{"cut \xE5\xB9", "cut " + kReplacement + kReplacement},  // cut short at the end
                      Utf8Case{std::string("nul\0ok", 6), std::string("nul\0ok", 6)}));

}  // namespace
}  // namespace mirava
