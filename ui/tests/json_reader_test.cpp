#include <gtest/gtest.h>

#include "ui/json_reader.h"

namespace {

struct RejectCase {
    const char* text;
    const char* message;  // the whole error text, position included
};

class JsonReject : public testing::TestWithParam<RejectCase> {};

TEST_P(JsonReject, NamesTheFaultAndItsPosition) {
    const auto parsed = parse_json(GetParam().text);
    ASSERT_FALSE(parsed) << GetParam().text;
    EXPECT_EQ(parsed.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReject,
    testing::Values(RejectCase{"", "unexpected end of the text at line 1, column 1"},
                    RejectCase{"{\"a\": 1,}", "expected a key string at line 1, column 9"},
                    RejectCase{"[1,]", "unexpected character at line 1, column 4"},
                    RejectCase{"{}\n x", "unexpected characters after the document at line 2, column 2"},
                    RejectCase{"\xEF\xBB\xBF{}", "unexpected character at line 1, column 1"},
                    RejectCase{"// c\n{}", "unexpected character at line 1, column 1"},
                    RejectCase{"01", "unexpected characters after the document at line 1, column 2"},
                    RejectCase{"1.", "malformed number at line 1, column 3"},
                    RejectCase{"\"\\ud800\"", "lone high surrogate at line 1, column 8"},
                    RejectCase{"\"a\nb\"", "control character in a string at line 1, column 3"},
                    RejectCase{"{\f}", "expected a key string at line 1, column 2"}));

TEST(JsonReader, KeepsRepeatedMembersInOrder) {
    const auto parsed = parse_json("{\"a\": 1, \"a\": \"\\u00e9\\ud83d\\ude00\"}");
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->members.size(), 2u);
    EXPECT_EQ(parsed->members[0].second.text, "1");
    EXPECT_EQ(parsed->members[1].second.text, "\xC3\xA9\xF0\x9F\x98\x80");
}

}  // namespace
