#include "batch_image_generator/support/csv_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tk {
namespace {

using Records = std::vector<std::vector<std::string>>;

Records read_all(std::string_view text, std::size_t limit = CsvReader::DEFAULT_FIELD_SIZE_LIMIT) {
    CsvReader reader(text, limit);
    Records records;
    std::vector<std::string> fields;
    while (reader.next(fields)) {
        records.push_back(fields);
    }
    return records;
}

struct DialectCase {
    const char* name;
    std::string text;
    Records expected;
};

TEST(CsvReader, ReadsTheCommonDialect) {
    const std::vector<DialectCase> cases = {
        {"lf", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
        {"crlf", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
        {"cr", "a,b\r1,2\r", {{"a", "b"}, {"1", "2"}}},
        {"mixed line ends", "a\rb\r\nc\nd", {{"a"}, {"b"}, {"c"}, {"d"}}},
        {"no final line end", "a,b", {{"a", "b"}}},
        {"empty text", "", {}},
        {"empty lines give empty records", "a\n\n\r\n\rb\n", {{"a"}, {}, {}, {}, {"b"}}},
        {"cr then crlf is two line ends", "a\r\r\nb", {{"a"}, {}, {"b"}}},
        {"bare commas", ",,\n", {{"", "", ""}}},
        {"trailing comma", "a,\n", {{"a", ""}}},
        {"trailing comma at end of text", "a,", {{"a", ""}}},
        {"blanks are a field", "  \n", {{"  "}}},
        {"quoted comma", "\"a,b\",c\n", {{"a,b", "c"}}},
        {"doubled quote", "\"say \"\"hi\"\"\"\n", {{"say \"hi\""}}},
        {"quoted empty field", "\"\"\n", {{""}}},
        {"quoted field keeps its line ends", "\"a\nb\r\nc\rd\",e\n", {{"a\nb\r\nc\rd", "e"}}},
        {"quoted empty lines are data", "\"a\n\nb\"\n", {{"a\n\nb"}}},
        {"text after closing quote joins the field", "\"a\"b,c\n", {{"ab", "c"}}},
        {"quote inside unquoted field is literal", "a\"b\"c,d\n", {{"a\"b\"c", "d"}}},
        {"blank before quote makes it literal", " \"a\",b\n", {{" \"a\"", "b"}}},
        {"non-ascii", "é,\"ü\n€\"\n", {{"é", "ü\n€"}}},
        {"nul byte is data", std::string("a\0b\n", 4), {{std::string("a\0b", 3)}}},
        {"other separators are data", "a\vb\f\u2028c\n", {{"a\vb\f\u2028c"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_all(c.text), c.expected) << c.name;
    }
}

TEST(CsvReader, EmptyLinesTakeNoRecordNumberAndQuotedLinesKeepOneRecord) {
    const std::string text = "h\n\"x\ny\"\r\n\nz\n";
    CsvReader reader(text);
    std::vector<std::string> fields;

    ASSERT_TRUE(reader.next(fields));
    EXPECT_EQ(fields, std::vector<std::string>{"h"});
    EXPECT_EQ(reader.record_number(), 1u);
    EXPECT_EQ(reader.line_number(), 1u);

    ASSERT_TRUE(reader.next(fields));
    EXPECT_EQ(fields, std::vector<std::string>{"x\ny"});
    EXPECT_EQ(reader.record_number(), 2u);
    EXPECT_EQ(reader.line_number(), 2u);

    ASSERT_TRUE(reader.next(fields));
    EXPECT_TRUE(fields.empty());
    EXPECT_EQ(reader.record_number(), 2u);
    EXPECT_EQ(reader.line_number(), 4u);

    ASSERT_TRUE(reader.next(fields));
    EXPECT_EQ(fields, std::vector<std::string>{"z"});
    EXPECT_EQ(reader.record_number(), 3u);
    EXPECT_EQ(reader.line_number(), 5u);

    EXPECT_FALSE(reader.next(fields));
    EXPECT_TRUE(fields.empty());
}

TEST(CsvReader, ReusedFieldVectorShrinksToTheRecord) {
    CsvReader reader("a,b,c\nd\n");
    std::vector<std::string> fields;
    ASSERT_TRUE(reader.next(fields));
    ASSERT_TRUE(reader.next(fields));
    EXPECT_EQ(fields, std::vector<std::string>{"d"});
}

struct FaultCase {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string message;
};

TEST(CsvReader, RejectsWhatItCannotReadWithoutLosingData) {
    const std::vector<FaultCase> cases = {
        {"unterminated quote", "prompt\na\n\"b,\nc\nd\n", CsvReader::DEFAULT_FIELD_SIZE_LIMIT,
         "CSV row 3 has a quoted field starting on line 3 that is never closed."},
        {"unterminated after doubled quote", "\"a\"\"", CsvReader::DEFAULT_FIELD_SIZE_LIMIT,
         "CSV row 1 has a quoted field starting on line 1 that is never closed."},
        {"unterminated after quoted line ends", "h\r\n\"a\r\nb\rc\"\r\n\n1,\"open",
         CsvReader::DEFAULT_FIELD_SIZE_LIMIT,
         "CSV row 3 has a quoted field starting on line 6 that is never closed."},
        {"unquoted field over the limit", "ok\nabcde\n", 4,
         "CSV row 2 has a field longer than the limit of 4 bytes."},
        {"quoted field over the limit", "\"ab\"\"cd\"\n", 4,
         "CSV row 1 has a field longer than the limit of 4 bytes."},
        {"text after quote over the limit", "\"abc\"de\n", 4,
         "CSV row 1 has a field longer than the limit of 4 bytes."},
    };
    for (const auto& c : cases) {
        try {
            read_all(c.text, c.limit);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const CsvError& error) {
            EXPECT_EQ(error.what(), c.message) << c.name;
        }
    }
    // A field exactly at the limit is fine.
    EXPECT_EQ(read_all("abcd,\"wxyz\"\n", 4), (Records{{"abcd", "wxyz"}}));
}

TEST(CsvReader, ErrorsAreInvalidContent) {
    EXPECT_THROW(read_all("\"open"), InvalidContentError);
}

}  // namespace
}  // namespace tk
