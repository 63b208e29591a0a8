#include "batch_image_generator/parsing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>

#include "batch_image_generator/support/csv_reader.h"
#include "batch_image_generator/support/errors.h"
#include "batch_image_generator/support/json_reader.h"
#include "batch_image_generator/support/json_text.h"
#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::random_device random;
        path_ = fs::temp_directory_path() /
                ("tk-parsing-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    fs::path write(const std::string& name, std::string_view bytes) const {
        const fs::path file = path_ / name;
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file;
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The prompt and row number of every item.
using Rows = std::vector<std::pair<std::string, int>>;
Rows rows_of(const PromptItems& items) {
    Rows rows;
    for (const auto& item : items) {
        rows.emplace_back(item->prompt, item->row_number);
    }
    return rows;
}

// Every field of every item, for comparing two parses.
std::vector<std::string> dump_items(const PromptItems& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        out.push_back(item->as_dict().dump());
    }
    return out;
}

// The message of the InvalidContentError that `action` throws ("" when it throws none).
template <typename Action>
std::string invalid_content_message(Action&& action) {
    try {
        action();
    } catch (const InvalidContentError& error) {
        return error.what();
    }
    return "";
}

constexpr const char* NO_TEXT_PROMPTS = "No prompts were found in the pasted text.";
constexpr const char* NO_CSV_PROMPTS = "No prompts were found in t.csv.";
constexpr const char* NO_JSON_PROMPTS = "No prompts were found in t.json.";
constexpr const char* NOT_ARRAY =
    "JSON prompt files must contain an array or newline-delimited JSON objects.";
constexpr const char* WRONG_ENTRY = "Each JSON item must be either a string or an object.";

// ---- Plain text ----------------------------------------------------------------------------

TEST(TextPrompts, BlankAndCommentLinesAreSkippedButKeepTheirNumbers) {
    const PromptItems items = parse_text_prompts("a\n\n# comment\nb");
    EXPECT_EQ(rows_of(items), (Rows{{"a", 1}, {"b", 4}}));
    for (const auto& item : items) {
        EXPECT_EQ(item->source, "pasted text");
        EXPECT_EQ(item->asset_id, "");
        EXPECT_EQ(item->category, "");
        EXPECT_EQ(item->background, "");
        EXPECT_EQ(item->seconds, "");
    }
    EXPECT_EQ(parse_text_prompts("x", "my list")[0]->source, "my list");
}

TEST(TextPrompts, IndentedHashIsACommentLaterHashIsPartOfThePrompt) {
    EXPECT_EQ(rows_of(parse_text_prompts("   # indented\n\u3000#wide\nred fox # with tail\n")),
              (Rows{{"red fox # with tail", 3}}));
}

TEST(TextPrompts, EveryLineSeparatorEndsALine) {
    const std::vector<std::string> separators = {
        "\n", "\r\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\u0085", "\u2028", "\u2029"};
    for (const auto& separator : separators) {
        EXPECT_EQ(rows_of(parse_text_prompts("a" + separator + "b" + separator + separator + "c")),
                  (Rows{{"a", 1}, {"b", 2}, {"c", 4}}))
            << testing::PrintToString(separator);
    }
    // A line ending in CR LF counts once; CR followed by CR LF ends two lines.
    EXPECT_EQ(rows_of(parse_text_prompts("a\r\r\nb")), (Rows{{"a", 1}, {"b", 3}}));
}

TEST(TextPrompts, UnicodeWhiteSpaceIsTrimmed) {
    const PromptItems items =
        parse_text_prompts("\u3000\u00a0 a cat \u2003\t\x1f\n\u00a0\u3000\u205f\n b ");
    EXPECT_EQ(rows_of(items), (Rows{{"a cat", 1}, {"b", 3}}));
    // Zero-width space is not white space: it stays a prompt.
    EXPECT_EQ(rows_of(parse_text_prompts("\u200b")), (Rows{{"\u200b", 1}}));
}

TEST(TextPrompts, FailsWithoutAPromptOrOnInvalidUtf8) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", NO_TEXT_PROMPTS},
        {"\n \n\t", NO_TEXT_PROMPTS},
        {"# one\n  # two\n", NO_TEXT_PROMPTS},
        {"ok\n\xff", "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"},
        {"\xe2\x82", "'utf-8' codec can't decode byte 0xe2 in position 0: unexpected end of data"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(invalid_content_message([&] { parse_text_prompts(text); }), message)
            << testing::PrintToString(text);
    }
}

// ---- File dispatch -------------------------------------------------------------------------

TEST(PromptFile, TextFilesAreChosenByExtensionInAnyCase) {
    TempDir dir;
    for (const std::string name : {"list.txt", "LIST2.TXT", "mixed.Txt", "..txt", "a.b.txt"}) {
        const PromptItems items = parse_prompt_file(dir.write(name, "# c\nfirst\n\nsecond\n"));
        EXPECT_EQ(rows_of(items), (Rows{{"first", 2}, {"second", 4}})) << name;
        EXPECT_EQ(items[0]->source, name);
    }
}

TEST(PromptFile, OtherExtensionsAreUnsupported) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"notes.md", "Unsupported file type: .md"},
        {"NOTES.MD", "Unsupported file type: .MD"},
        {"list.txt.bak", "Unsupported file type: .bak"},
        {".txt", "Unsupported file type: "},
        {".csv", "Unsupported file type: "},
        {"list.", "Unsupported file type: "},
        {"list", "Unsupported file type: "},
    };
    for (const auto& [name, message] : cases) {
        const fs::path file = dir.write(name, "prompt\na\n");
        EXPECT_EQ(invalid_content_message([&] { parse_prompt_file(file); }), message) << name;
    }
    // The type is decided before the file is read.
    EXPECT_EQ(invalid_content_message([&] { parse_prompt_file(dir.path() / "missing.md"); }),
              "Unsupported file type: .md");
}

TEST(PromptFile, TextFileContentRules) {
    TempDir dir;
    // A file without prompts is named, and an empty one is called empty.
    EXPECT_EQ(invalid_content_message(
                  [&] { parse_prompt_file(dir.write("comments.txt", "# a\n\n  # b\n")); }),
              "No prompts were found in comments.txt.");
    EXPECT_EQ(invalid_content_message([&] { parse_prompt_file(dir.write("empty.txt", "")); }),
              "The prompt file empty.txt is empty.");
    EXPECT_EQ(invalid_content_message(
                  [&] { parse_prompt_file(dir.write("blank.TXT", " \r\n\t\u3000\n")); }),
              "The prompt file blank.TXT is empty.");
    // A byte-order mark stays the first character, so the comment becomes a prompt.
    EXPECT_EQ(rows_of(parse_prompt_file(dir.write("bom.txt", "\xEF\xBB\xBF# title\nb\n"))),
              (Rows{{"\ufeff# title", 1}, {"b", 2}}));
    const fs::path latin1 = dir.write("latin1.txt", "caf\xe9 au lait\n");
    EXPECT_EQ(invalid_content_message([&] { parse_prompt_file(latin1); }),
              "Line 1 of " + latin1.string() +
                  " is not UTF-8 text ('utf-8' codec can't decode byte 0xe9 in position 3: "
                  "invalid continuation byte). Save the file as UTF-8 and load it again.");
}

// Bytes that are not UTF-8 are named by the file's path and the line they are on, lines
// counted as the prompt lists count them.
TEST(PromptFile, TextThatIsNotUtf8NamesTheFileAndTheLine) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;
        int line;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"a.txt", "\xff", 1, "byte 0xff in position 0: invalid start byte"},
        {"b.txt", "one\ntwo\r\nthree\rfour \xc3\x28", 4,
         "byte 0xc3 in position 20: invalid continuation byte"},
        {"c.txt", "one\u2028two\x0bthree\n\n\xe2\x82", 5,
         "byte 0xe2 in position 17: unexpected end of data"},
        {"d.csv", "prompt\r\n\"multi\nline\",\xc3\x28\r\n", 3,
         "byte 0xc3 in position 21: invalid continuation byte"},
        {"e.json", "[\n\"a\",\n\"\xff\"\n]", 3, "byte 0xff in position 8: invalid start byte"},
        {"f.jsonl", "\"a\"\n\n\n\"b\xed\xa0\x80\"\n", 4,
         "byte 0xed in position 8: invalid continuation byte"},
    };
    for (const Case& c : cases) {
        const fs::path file = dir.write(c.name, c.bytes);
        EXPECT_EQ(invalid_content_message([&] { parse_prompt_file(file); }),
                  "Line " + std::to_string(c.line) + " of " + file.string() +
                      " is not UTF-8 text ('utf-8' codec can't decode " + c.fault +
                      "). Save the file as UTF-8 and load it again.")
            << c.name;
    }
}

// A line of text gives a prompt of at most 1 MiB, the limit of a CSV field; a longer one is
// refused naming its line, as a longer CSV field is refused naming its row.
TEST(TextPrompts, APromptLongerThanTheFieldLimitIsRefused) {
    constexpr std::size_t LIMIT = CsvReader::DEFAULT_FIELD_SIZE_LIMIT;
    const std::string at_limit(LIMIT, 'a');
    EXPECT_EQ(parse_text_prompts("  " + at_limit + "  \n")[0]->prompt, at_limit);
    // A comment is no prompt, however long.
    EXPECT_EQ(rows_of(parse_text_prompts("#" + at_limit + "b\nok\n")), (Rows{{"ok", 2}}));
    EXPECT_EQ(invalid_content_message([&] { parse_text_prompts("ok\n\n" + at_limit + "b\n"); }),
              "Line 3 of pasted text has a prompt longer than the limit of 1048576 bytes.");
    TempDir dir;
    EXPECT_EQ(invalid_content_message(
                  [&] { parse_prompt_file(dir.write("long.txt", "x\r\n" + at_limit + "\u00e9")); }),
              "Line 2 of long.txt has a prompt longer than the limit of 1048576 bytes.");
    EXPECT_EQ(invalid_content_message(
                  [&] { parse_prompt_file(dir.write("long.csv", "prompt\n" + at_limit + "b\n")); }),
              "CSV row 2 has a field longer than the limit of 1048576 bytes.");
}

TEST(PromptFile, ByteOrderMarkDependsOnTheFileType) {
    TempDir dir;
    const std::string mark = "\xEF\xBB\xBF";
    // Text keeps it as a character of line 1.
    EXPECT_EQ(rows_of(parse_prompt_file(dir.write("a.txt", mark + "x\n"))), (Rows{{"\ufeffx", 1}}));
    // CSV skips it.
    EXPECT_EQ(rows_of(parse_prompt_file(dir.write("a.csv", mark + "prompt\nx\n"))),
              (Rows{{"x", 2}}));
    // JSON fails on line 1, for an array and for JSON Lines alike.
    for (const std::string body : {"[\"x\"]", "\"x\"\n\"y\"\n", "\n[\"x\"]"}) {
        EXPECT_THAT(
            invalid_content_message([&] { parse_prompt_file(dir.write("a.json", mark + body)); }),
            StartsWith("Invalid JSON on line 1: "))
            << body;
    }
    EXPECT_EQ(invalid_content_message([&] { parse_prompt_file(dir.write("b.json", " \n\n")); }),
              "The prompt file b.json is empty.");
}

TEST(PromptFile, UnreadableFilesAreNotInvalidContentAndSaySoPlainly) {
    TempDir dir;
    fs::create_directory(dir.path() / "folder.txt");
    struct Case {
        fs::path path;
        std::errc code;
        std::string message;
    };
    std::vector<Case> cases;
    for (const std::string name : {"missing.txt", "missing.csv", "missing.json"}) {
        const fs::path file = dir.path() / name;
        cases.push_back(
            {file, std::errc::no_such_file_or_directory, file.string() + " does not exist."});
    }
    cases.push_back({dir.path() / "folder.txt", std::errc::is_a_directory,
                     (dir.path() / "folder.txt").string() + " is a folder, not a prompt file."});
    if (::geteuid() != 0) {  // the superuser reads every file
        const fs::path locked = dir.write("locked.csv", "prompt\na\n");
        fs::permissions(locked, fs::perms::none);
        cases.push_back({locked, std::errc::permission_denied,
                         locked.string() + " could not be read: Permission denied."});
    }
    for (const Case& c : cases) {
        try {
            parse_prompt_file(c.path);
            ADD_FAILURE() << c.path << ": no error";
        } catch (const InvalidContentError& error) {
            ADD_FAILURE() << c.path << ": reported as invalid content: " << error.what();
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.path1(), c.path);
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(PromptFile, Utf16FilesAreNamedAsSuch) {
    TempDir dir;
    // ASCII text as UTF-16 bytes, low byte first or high byte first.
    const auto utf16 = [](std::string_view ascii, bool little_endian) {
        std::string bytes;
        for (const char c : ascii) {
            bytes += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
        }
        return bytes;
    };
    const std::vector<std::pair<std::string, std::string>> files = {
        {"marked_le.txt", "\xFF\xFE" + utf16("a cat\r\n", true)},
        {"marked_be.csv", "\xFE\xFF" + utf16("prompt\r\na cat\r\n", false)},
        {"marked_only.txt", "\xFF\xFE"},
        {"unmarked_le.json", utf16("[\"a cat\"]", true)},
        {"unmarked_be.txt", utf16("a cat", false)},
        // Letters beyond ASCII but below U+0100 keep their NUL byte: "café au lait" in UTF-16.
        {"latin.txt", utf16("caf", true) + std::string("\xE9\0", 2) + utf16(" au lait", true)},
    };
    for (const auto& [name, bytes] : files) {
        EXPECT_EQ(invalid_content_message([&] { parse_prompt_file(dir.write(name, bytes)); }),
                  name + " is UTF-16 text. Save it as UTF-8 and load it again.");
    }
    // A stray NUL in UTF-8 text is no such pattern: the text is read as it is.
    EXPECT_EQ(rows_of(parse_prompt_file(dir.write("nul.txt", std::string("abc\0\nd", 6)))),
              (Rows{{std::string("abc\0", 4), 1}, {"d", 2}}));
}

// ---- CSV -----------------------------------------------------------------------------------

TEST(CsvPrompts, EmptyPromptRowsUseANumberEmptyLinesDoNot) {
    TempDir dir;
    const PromptItems items =
        parse_prompt_file(dir.write("list.csv", "prompt,category\na,x\n,y\n\nb,z\n"));
    EXPECT_EQ(rows_of(items), (Rows{{"a", 2}, {"b", 4}}));
    EXPECT_EQ(items[0]->category, "x");
    EXPECT_EQ(items[1]->category, "z");
    EXPECT_EQ(items[0]->source, "list.csv");
}

TEST(CsvPrompts, RowNumbersFollowRecords) {
    const std::vector<std::pair<std::string, Rows>> cases = {
        {"prompt\n\"a\nb\",\nc\n", {{"a\nb", 2}, {"c", 3}}},
        {"prompt\r\n\"a\r\n\r\nb\"\r\n\r\nc\r\n", {{"a\r\n\r\nb", 2}, {"c", 3}}},
        {"prompt\ra\r\rb", {{"a", 2}, {"b", 3}}},
        {"prompt,category\n,,\nb,x\n", {{"b", 3}}},
        {"prompt\n   \n\u3000\nb\n", {{"b", 4}}},
        {"prompt\n\"\"\nb", {{"b", 3}}},
    };
    for (const auto& [text, rows] : cases) {
        EXPECT_EQ(rows_of(parse_csv_text(text, "t.csv")), rows) << testing::PrintToString(text);
    }
}

TEST(CsvPrompts, HeaderRules) {
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"", "The prompt file t.csv is empty."},
        {"\xEF\xBB\xBF", "The prompt file t.csv is empty."},
        {"\xEF\xBB\xBF\r\n \n", "The prompt file t.csv is empty."},
        {"\nprompt\na\n", "CSV file t.csv is missing a header row: its first line is empty."},
        {"\r\nprompt\r\na\r\n", "CSV file t.csv is missing a header row: its first line is empty."},
        // The columns found are listed as written, trimmed, without the empty ones.
        {"text, Category ,\na,b\n",
         "CSV file t.csv must include a 'prompt' column; its columns are: 'text', 'Category'."},
        {"   \na\n",
         "CSV file t.csv must include a 'prompt' column; its header row names no column."},
        {"prompts,\"pro mpt\"\na,b\n",
         "CSV file t.csv must include a 'prompt' column; its columns are: 'prompts', 'pro mpt'."},
        {"prompt,category\n", NO_CSV_PROMPTS},
        {"prompt,category\n,a\n \t,b\n\n", NO_CSV_PROMPTS},
        {"category,prompt\nonly a category\n", NO_CSV_PROMPTS},
    };
    for (const auto& [text, message] : failures) {
        EXPECT_EQ(invalid_content_message([&] { parse_csv_text(text, "t.csv"); }), message)
            << testing::PrintToString(text);
    }
    // A very wide header is listed up to its twentieth name.
    std::string wide;
    for (int i = 1; i <= 23; ++i) {
        wide += (i > 1 ? ",c" : "c") + std::to_string(i);
    }
    EXPECT_THAT(invalid_content_message([&] { parse_csv_text(wide + "\na\n", "t.csv"); }),
                testing::EndsWith("'c19', 'c20' and 3 more."));
    // Header names are trimmed and lower-cased; empty ones are ignored.
    const PromptItems items = parse_csv_text(" Prompt ,,\u00a0CATEGORY\u3000\na,skip,c\n", "t.csv");
    EXPECT_EQ(rows_of(items), (Rows{{"a", 2}}));
    EXPECT_EQ(items[0]->category, "c");
}

TEST(CsvPrompts, ByteOrderMarkReadsLikeWithout) {
    TempDir dir;
    const std::string body = "prompt,background\na,yes\nb,no\n";
    const PromptItems with_mark = parse_prompt_file(dir.write("list.csv", "\xEF\xBB\xBF" + body));
    const PromptItems without = parse_prompt_file(dir.write("list2.csv", body));
    EXPECT_EQ(rows_of(with_mark), (Rows{{"a", 2}, {"b", 3}}));
    EXPECT_EQ(with_mark[0]->background, "transparent");
    for (auto& item : dump_items(without)) {
        item.replace(item.find("list2.csv"), 9, "list.csv");
        EXPECT_THAT(dump_items(with_mark), testing::Contains(item));
    }
}

TEST(CsvPrompts, ValuesAreNormalised) {
    const PromptItems items = parse_csv_text(
        "prompt,asset_id,category,filename_prefix,background,size,quality,seconds,extra\n"
        "  a  , id-1 , Cats/Big ,  pre ,Yes,1024X1536, HIGH ,12s,ignored\n"
        "b,,,,0,,,8 sec\n"
        "c,,,,maybe,,Medium,none\n"
        "d,,,,TRUE,auto,,\u0661\u0662\n",
        "t.csv");
    ASSERT_EQ(items.size(), 4u);
    const PromptItem& a = *items[0];
    EXPECT_EQ(a.prompt, "a");
    EXPECT_EQ(a.asset_id, "id-1");
    EXPECT_EQ(a.category, "Cats/Big");
    EXPECT_EQ(a.filename_prefix, "pre");
    EXPECT_EQ(a.background, "transparent");
    EXPECT_EQ(a.size, "1024X1536");
    EXPECT_EQ(a.quality, "high");
    EXPECT_EQ(a.seconds, "12");
    EXPECT_EQ(items[1]->background, "opaque");
    EXPECT_EQ(items[1]->seconds, "8");
    EXPECT_EQ(items[2]->background, "");
    EXPECT_EQ(items[2]->quality, "medium");
    EXPECT_EQ(items[2]->seconds, "");
    EXPECT_EQ(items[3]->background, "transparent");
    EXPECT_EQ(items[3]->seconds, "\u0661\u0662");
}

// The parser's shortcuts for the usual values must read every value as the normalisers do.
TEST(CsvPrompts, ValuesReadAsTheNormalisersGiveThem) {
    const std::vector<std::string> values = {"",
                                             " ",
                                             "8",
                                             "8s",
                                             "8 sec",
                                             " 12 ",
                                             "1a2",
                                             "a12b3",
                                             "\u0661\u0662",
                                             "8\u0661",
                                             "x",
                                             "\u0661 8",
                                             "12\u00a0",
                                             "\u00a0 4 s",
                                             "Medium",
                                             "HIGH",
                                             "STANDARD",
                                             "standard",
                                             "low",
                                             "\u00dcber",
                                             "\u00c4RGER",
                                             "\u212a",
                                             "\u0130",
                                             "yes",
                                             "YES",
                                             "True",
                                             " transparent ",
                                             "TRANSPARENTX",
                                             "\u00a0auto\u00a0",
                                             "Opaque",
                                             "0",
                                             "no",
                                             "NO\u00a0",
                                             "\"q\"\"x\""};
    std::string csv = "prompt,background,quality,seconds\n";
    for (const std::string& value : values) {
        std::string quoted = "\"";
        for (const char c : value) {
            quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        }
        quoted += "\"";
        csv += "p," + quoted + "," + quoted + "," + quoted + "\n";
    }
    const PromptItems items = parse_csv_text(csv, "t.csv");
    ASSERT_EQ(items.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(items[i]->background, normalize_background_value(values[i])) << values[i];
        EXPECT_EQ(items[i]->quality, normalize_choice_value(values[i])) << values[i];
        EXPECT_EQ(items[i]->seconds, normalize_seconds_value(values[i])) << values[i];
    }
}

TEST(CsvPrompts, LongAndShortRows) {
    const PromptItems items =
        parse_csv_text("prompt,category,size\na,x,1024x1024,extra,more\nb\nc,y\n", "t.csv");
    EXPECT_EQ(rows_of(items), (Rows{{"a", 2}, {"b", 3}, {"c", 4}}));
    EXPECT_EQ(items[0]->size, "1024x1024");
    EXPECT_EQ(items[1]->category, "");
    EXPECT_EQ(items[1]->size, "");
    EXPECT_EQ(items[2]->category, "y");
    EXPECT_EQ(items[2]->size, "");
}

TEST(CsvPrompts, RightMostDuplicateColumnWins) {
    const PromptItems items =
        parse_csv_text("category,prompt,PROMPT , Category\nx,first,second,y\n", "t.csv");
    EXPECT_EQ(rows_of(items), (Rows{{"second", 2}}));
    EXPECT_EQ(items[0]->category, "y");
}

TEST(CsvPrompts, QuotedFieldsAndLongRowsKeepEveryByte) {
    const std::string long_prompt(5000, 'p');
    const PromptItems items = parse_csv_text(
        "id,prompt,size\n"
        "1,\"say \"\"hi\"\", then go\",\"10\"\"24\"\n"
        "2,\"tail\" text,s\n"
        "3,\"multi\r\nline\",\"\"\n"
        "4," +
            long_prompt + ",\"" + long_prompt + "\"\n",
        "t.csv");
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]->prompt, "say \"hi\", then go");
    EXPECT_EQ(items[0]->size, "10\"24");
    EXPECT_EQ(items[1]->prompt, "tail text");
    EXPECT_EQ(items[2]->prompt, "multi\r\nline");
    EXPECT_EQ(items[2]->row_number, 4);
    EXPECT_EQ(items[3]->prompt, long_prompt);
    EXPECT_EQ(items[3]->size, long_prompt);
}

TEST(CsvPrompts, ContentFaults) {
    EXPECT_EQ(invalid_content_message([] { parse_csv_text("prompt\n\xc3\x28\n", "t.csv"); }),
              "'utf-8' codec can't decode byte 0xc3 in position 7: invalid continuation byte");
    // The CSV reader's own rejection is invalid content with the reader's message.
    EXPECT_THROW(parse_csv_text("prompt\na\n\"b\nc\n", "t.csv"), CsvError);
    EXPECT_EQ(invalid_content_message([] { parse_csv_text("prompt\na\n\"b\nc\n", "t.csv"); }),
              "CSV row 3 has a quoted field starting on line 3 that is never closed.");
    // A quote after text is data, and text after a closing quote joins the field.
    EXPECT_EQ(rows_of(parse_csv_text("prompt\n5\" nails\n\"a\" b\n", "t.csv")),
              (Rows{{"5\" nails", 2}, {"a b", 3}}));
}

// ---- JSON ----------------------------------------------------------------------------------

TEST(JsonPrompts, ArrayEntriesAreNumberedByPosition) {
    TempDir dir;
    const PromptItems items = parse_prompt_file(dir.write(
        "list.json", "[\"a\", \"\", {\"prompt\": \"b\", \"category\": \"c\"}, null, {}]"));
    EXPECT_EQ(rows_of(items), (Rows{{"a", 1}, {"b", 3}}));
    EXPECT_EQ(items[0]->source, "list.json");
    EXPECT_EQ(items[0]->category, "");
    EXPECT_EQ(items[1]->category, "c");
    EXPECT_EQ(rows_of(parse_prompt_file(dir.write("UPPER.JSON", "[\"x\"]"))), (Rows{{"x", 1}}));
}

TEST(JsonPrompts, JsonLinesAreNumberedAmongNonBlankLines) {
    const std::string text = "{\"prompt\": \"a\"}\n\n  {\"prompt\": \"b\"}  \r\n\"c\"\n";
    EXPECT_EQ(rows_of(parse_json_text(text, "t.json")), (Rows{{"a", 1}, {"b", 2}, {"c", 3}}));
}

// A .jsonl file is JSON Lines only: every non-blank line is one entry, never one whole document.
TEST(JsonPrompts, JsonlFilesAreReadLineByLine) {
    TempDir dir;
    const PromptItems one = parse_prompt_file(dir.write("one.jsonl", "{\"prompt\": \"a\"}\n"));
    EXPECT_EQ(rows_of(one), (Rows{{"a", 1}}));
    EXPECT_EQ(one[0]->source, "one.jsonl");
    // The same line in a .json file is one object, not a list.
    EXPECT_EQ(invalid_content_message(
                  [&] { parse_prompt_file(dir.write("one.json", "{\"prompt\": \"a\"}\n")); }),
              NOT_ARRAY);
    const PromptItems items = parse_prompt_file(dir.write(
        "LIST.JSONL", "\"a\"\n\n{\"prompt\": \" \"}\r\n{\"Prompt\": \"b\", \"seconds\": 8}\n"));
    EXPECT_EQ(rows_of(items), (Rows{{"a", 1}, {"b", 3}}));
    EXPECT_EQ(items[1]->seconds, "8");

    const std::vector<std::pair<std::string, std::string>> failures = {
        {"", "The prompt file t.jsonl is empty."},
        {"\n \n", "The prompt file t.jsonl is empty."},
        {"{}\nnull\n", "No prompts were found in t.jsonl."},
        {"[\"a\", \"b\"]\n", WRONG_ENTRY},
        {"{\"prompt\": \"a\"}\n\n{\"prompt\": \n", "Invalid JSON on line 3: "},
        {"[\n\"a\"\n]\n", "Invalid JSON on line 1: "},
        {"\xEF\xBB\xBF\"a\"\n", "Invalid JSON on line 1: "},
    };
    for (const auto& [text, message] : failures) {
        EXPECT_THAT(invalid_content_message([&] { parse_json_lines_text(text, "t.jsonl"); }),
                    StartsWith(message))
            << testing::PrintToString(text);
    }
}

TEST(JsonPrompts, DocumentShapeFaults) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[\"a\", 3]", WRONG_ENTRY},
        {"[true]", WRONG_ENTRY},
        {"[[\"a\"]]", WRONG_ENTRY},
        {"[1.5]", WRONG_ENTRY},
        {"{\"prompt\": \"a\"}\n1\n", WRONG_ENTRY},
        {"{\"prompt\": \"a\"}", NOT_ARRAY},
        {"\n  {\"prompt\": \"a\"}  \n\n", NOT_ARRAY},
        {"\"a\"", NOT_ARRAY},
        {"42", NOT_ARRAY},
        {"null", NOT_ARRAY},
        {"", "The prompt file t.json is empty."},
        {" \n\t\n\u3000\n", "The prompt file t.json is empty."},
        {"[]", NO_JSON_PROMPTS},
        {"[null, {}, \"  \", {\"prompt\": \" \"}, {\"category\": \"x\"}]", NO_JSON_PROMPTS},
        {"{}\n{}\n", NO_JSON_PROMPTS},
        {"\xff[]", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(invalid_content_message([&] { parse_json_text(text, "t.json"); }), message)
            << testing::PrintToString(text);
    }
}

TEST(JsonPrompts, BrokenJsonNamesTheFirstBadLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"prompt\": \"a\"}\n\n{\"prompt\": \"b\"", "Invalid JSON on line 3: "},
        {"[\n  \"a\",\n  \"b\"\n", "Invalid JSON on line 1: "},
        {"\n[\"a\",\n\"b\"}\n", "Invalid JSON on line 2: "},
        {"{\"prompt\": \"a\"}\nnot json\n", "Invalid JSON on line 2: "},
        {"\xEF\xBB\xBF[\"a\"]", "Invalid JSON on line 1: "},
        {"\xEF\xBB\xBF{\"prompt\": \"a\"}\n{\"prompt\": \"b\"}\n", "Invalid JSON on line 1: "},
        {"\"a\"\u2028[\n", "Invalid JSON on line 2: "},
        // A line that is not JSON wins over an earlier entry of the wrong kind.
        {"1\n{\"prompt\": \"a\"}\nnot json\n", "Invalid JSON on line 3: "},
    };
    for (const auto& [text, prefix] : cases) {
        const std::string message =
            invalid_content_message([&] { parse_json_text(text, "t.json"); });
        EXPECT_THAT(message, StartsWith(prefix)) << testing::PrintToString(text);
        // The reason carries no position of its own.
        EXPECT_THAT(message, Not(HasSubstr("column"))) << message;
        EXPECT_THAT(message, Not(HasSubstr("json.exception"))) << message;
    }
}

TEST(JsonPrompts, ReasonsAreShortReadableTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x",
         "Invalid JSON on line 1: syntax error while parsing value - invalid literal; "
         "last read: 'x'"},
        {"{\"a\":",
         "Invalid JSON on line 1: syntax error while parsing value - unexpected end "
         "of input; expected '[', '{', or a literal"},
        {"\xEF\xBB\xBF[]",
         "Invalid JSON on line 1: unexpected byte-order mark (U+FEFF) at the "
         "start"},
        // A character outside a string is shown whole, never as a broken UTF-8 byte.
        {"1\n\u00e9t\u00e9\n",
         "Invalid JSON on line 2: syntax error while parsing value - "
         "invalid literal; last read: '\u00e9'"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(invalid_content_message([&] { parse_json_lines(text); }), message);
    }
    // A long bad token is cut short.
    const std::string message =
        invalid_content_message([&] { parse_json_lines("\"" + std::string(5000, 'a') + "\n"); });
    EXPECT_THAT(message, StartsWith("Invalid JSON on line 1: "));
    EXPECT_LT(message.size(), 200u) << message;
    EXPECT_TRUE(is_valid_utf8(message));
}

TEST(JsonPrompts, DeepNestingIsRejectedNotRecursedInto) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(
        invalid_content_message([&] { parse_json_text("[{\"prompt\": " + deep + "}]", "t.json"); }),
        "Invalid JSON on line 1: nesting is deeper than 512 levels");
    // Nesting within the limit is fine and a nested prompt gets its compact JSON text.
    const std::string ok = std::string(100, '[') + "1" + std::string(100, ']');
    EXPECT_EQ(parse_json_text("[{\"prompt\": " + ok + "}]", "t.json")[0]->prompt, ok);
}

TEST(JsonPrompts, MembersAreNormalised) {
    const PromptItems items = parse_json_text(
        "[{\" Prompt \": 42, \"background\": true, \"seconds\": 8, \"quality\": \" HIGH \","
        "  \"size\": \"1024X1024\", \"asset_id\": 7, \"extra\": [1], \"category\": null},"
        " {\"PROMPT\": \"b\", \"background\": false, \"seconds\": \"12s\", \"filename_prefix\": "
        "\" pre \"},"
        " {\"prompt\": 8.5, \"seconds\": 8.0, \"background\": 1}]",
        "t.json");
    ASSERT_EQ(items.size(), 3u);
    const PromptItem& a = *items[0];
    EXPECT_EQ(a.prompt, "42");
    EXPECT_EQ(a.background, "transparent");
    EXPECT_EQ(a.seconds, "8");
    EXPECT_EQ(a.quality, "high");
    EXPECT_EQ(a.size, "1024X1024");
    EXPECT_EQ(a.asset_id, "7");
    EXPECT_EQ(a.category, "");
    EXPECT_EQ(items[1]->prompt, "b");
    EXPECT_EQ(items[1]->background, "opaque");
    EXPECT_EQ(items[1]->seconds, "12");
    EXPECT_EQ(items[1]->filename_prefix, "pre");
    EXPECT_EQ(items[2]->prompt, "8.5");
    EXPECT_EQ(items[2]->seconds, "80");  // the text 8.0 keeps both digits
    EXPECT_EQ(items[2]->background, "transparent");
}

TEST(JsonPrompts, LaterDuplicateKeyWins) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"prompt\": \"a\", \"prompt\": \"b\"}", "b"},
        {"{\"prompt\": \"a\", \" PROMPT\": \"b\"}", "b"},
        {"{\"Prompt\": \"a\", \"prompt\": \"b\", \"category\": \"c\"}", "b"},
        {"{\"prompt\": \"a\", \"Prompt\": \"\"}", ""},
    };
    for (const auto& [text, prompt] : cases) {
        const PromptItemPtr item = parse_json_entry(Json::parse(text), "t.json", 1);
        EXPECT_EQ(item ? item->prompt : "", prompt) << text;
    }
    // Through the file reader too.
    EXPECT_EQ(parse_json_text("[{\"prompt\": \"a\", \"prompt\": \"b\"}]", "t.json")[0]->prompt,
              "b");
}

TEST(JsonPrompts, EntryKinds) {
    EXPECT_EQ(parse_json_entry(Json(nullptr), "s", 1), nullptr);
    EXPECT_EQ(parse_json_entry(Json::object(), "s", 1), nullptr);
    EXPECT_EQ(parse_json_entry(Json(" \u3000"), "s", 1), nullptr);
    EXPECT_EQ(parse_json_entry(Json::parse("{\"category\": \"x\"}"), "s", 1), nullptr);
    const PromptItemPtr item = parse_json_entry(Json("  hello "), "src", 9);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->prompt, "hello");
    EXPECT_EQ(item->source, "src");
    EXPECT_EQ(item->row_number, 9);
    for (const Json& wrong : {Json(1), Json(true), Json(2.5), Json::array({"a"})}) {
        EXPECT_EQ(invalid_content_message([&] { parse_json_entry(wrong, "s", 1); }), WRONG_ENTRY)
            << wrong.dump();
    }
}

TEST(JsonPrompts, HugeIntegersKeepTheirDigits) {
    const PromptItems items = parse_json_text(
        "[{\"prompt\": 123456789012345678901234567890, \"asset_id\": 18446744073709551615,"
        "  \"category\": -9223372036854775808, \"size\": -99999999999999999999}]",
        "t.json");
    EXPECT_EQ(items[0]->prompt, "123456789012345678901234567890");
    EXPECT_EQ(items[0]->asset_id, "18446744073709551615");
    EXPECT_EQ(items[0]->category, "-9223372036854775808");
    EXPECT_EQ(items[0]->size, "-99999999999999999999");
    // As a whole entry it is still a number.
    EXPECT_EQ(invalid_content_message(
                  [] { parse_json_text("[123456789012345678901234567890]", "t.json"); }),
              WRONG_ENTRY);
}

// {"a":{"a":...{}...}} with `depth` objects.
std::string nested_objects(int depth) {
    std::string text;
    for (int i = 1; i < depth; ++i) {
        text += "{\"a\":";
    }
    return text + "{}" + std::string(static_cast<std::size_t>(depth - 1), '}');
}

TEST(JsonReader, StrictJsonWithExactIntegersAndALimitedDepth) {
    Json value;
    std::string reason;
    EXPECT_TRUE(read_json_value(std::string(512, '[') + std::string(512, ']'), value));
    EXPECT_FALSE(read_json_value(std::string(513, '[') + std::string(513, ']'), value, &reason));
    EXPECT_EQ(reason, "nesting is deeper than 512 levels");
    EXPECT_TRUE(read_json_value(nested_objects(512), value));
    EXPECT_FALSE(read_json_value(nested_objects(513), value, &reason));
    EXPECT_EQ(reason, "nesting is deeper than 512 levels");
    const std::vector<std::string> bad = {"\"\\ud800\"",
                                          "\"\\ud800\\u0041\"",
                                          "\"a\\x\"",
                                          "\"\t\"",
                                          "NaN",
                                          "Infinity",
                                          "01",
                                          "1.",
                                          "+1",
                                          "tru",
                                          "[1,]",
                                          "{\"a\":1,}",
                                          "[1 2]",
                                          "// c\n1",
                                          "1 // c",
                                          "{\"k\": \"v\"} x",
                                          "",
                                          "\xEF\xBB\xBF"
                                          "1"};
    for (const std::string& text : bad) {
        EXPECT_FALSE(read_json_value(text, value)) << testing::PrintToString(text);
    }
    ASSERT_TRUE(
        read_json_value("{\"a\": 123456789012345678901, \"b\": [123456789012345678901]}", value));
    EXPECT_EQ(value["a"], Json("123456789012345678901"));
    EXPECT_TRUE(value["b"][0].is_number_float());
    ASSERT_TRUE(read_json_value("{\"k\": 1, \"j\": 2, \"k\": 3}", value));
    EXPECT_EQ(value.dump(), "{\"k\":3,\"j\":2}");
}

// Items own their text: one kept from a list outlives both the list and the parsed input.
TEST(PromptItems, OutliveTheirInputAndTheirList) {
    const std::vector<std::pair<std::string, std::function<PromptItems(const std::string&)>>>
        cases = {
            {"  a fox \u3000\n# note\nb\n",
             [](const std::string& t) { return parse_text_prompts(t, "t.txt"); }},
            {"prompt,quality\n\"a fox\", LOW \nb,high\n",
             [](const std::string& t) { return parse_csv_text(t, "t.csv"); }},
            {"[{\"prompt\": \"a \\u0066ox\", \"Quality\": \"HIGH\"}, \"b\"]",
             [](const std::string& t) { return parse_json_text(t, "t.json"); }},
        };
    for (const auto& [text, parse] : cases) {
        PromptItemPtr kept;
        {
            std::string input = text;
            const PromptItems items = parse(input);
            input.assign(input.size(), 'X');
            kept = items.front();
        }
        EXPECT_EQ(kept->prompt, "a fox") << text;
    }
}

TEST(JsonLines, ReturnsTheValuesOfNonBlankLines) {
    const std::vector<Json> values = parse_json_lines(" 1 \n\n\"a\"\r\n[true]\u2029{\"k\": null}");
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0], Json(1));
    EXPECT_EQ(values[1], Json("a"));
    EXPECT_EQ(values[2], Json::array({true}));
    EXPECT_EQ(values[3], Json::parse("{\"k\": null}"));
    EXPECT_TRUE(parse_json_lines("").empty());
    EXPECT_TRUE(parse_json_lines("\n \n").empty());
}

// ---- Values --------------------------------------------------------------------------------

TEST(Values, TextFormsOfJsonValues) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(nullptr), ""},
        {Json("  padded\u3000"), "padded"},
        {Json(8), "8"},
        {Json(-12), "-12"},
        {Json(18446744073709551615ULL), "18446744073709551615"},
        {Json(8.0), "8.0"},
        {Json(8.5), "8.5"},
        {Json(-0.0), "-0.0"},
        {Json(0.0), "0.0"},
        {Json(100.0), "100.0"},
        {Json(0.1), "0.1"},
        {Json(0.30000000000000004), "0.30000000000000004"},
        {Json(123456789.125), "123456789.125"},
        {Json(1e15), "1000000000000000.0"},
        {Json(1e16), "1e+16"},
        {Json(1e22), "1e+22"},
        {Json(0.0001), "0.0001"},
        {Json(1e-05), "1e-05"},
        {Json(2.5e-07), "2.5e-07"},
        {Json(1.5e300), "1.5e+300"},
        {Json(5e-324), "5e-324"},
        {Json(1.7976931348623157e308), "1.7976931348623157e+308"},
        {Json(12345678901234567890123.0), "1.2345678901234568e+22"},
        {Json(true), "True"},
        {Json(false), "False"},
        {Json::array({1, "a", nullptr}), "[1,\"a\",null]"},
        {Json::parse("{\"b\": 1, \"a\": [2.0]}"), "{\"b\":1,\"a\":[2.0]}"},
        {Json::parse("{\"k\": \"\u00e9\"}"), "{\"k\":\"\u00e9\"}"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(clean_optional_value(value), text) << value.dump();
    }
    EXPECT_EQ(float_repr(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(float_repr(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(float_repr(std::numeric_limits<double>::quiet_NaN()), "nan");
    // Text that is not UTF-8 inside an array never makes the text form fail.
    EXPECT_EQ(json_value_text(Json::array({"\xff"})), "[\"\ufffd\"]");
    // Present CSV fields.
    EXPECT_EQ(clean_optional_value(std::string_view(" a ")), "a");
    EXPECT_EQ(clean_optional_value(std::string("\u00a0b\t")), "b");
    EXPECT_EQ(clean_optional_value("  "), "");
}

TEST(Values, Normalisers) {
    struct Case {
        std::string input, choice, background, seconds;
    };
    const std::vector<Case> cases = {
        {"auto", "auto", "auto", ""},
        {" Opaque ", "opaque", "opaque", ""},
        {"TRANSPARENT", "transparent", "transparent", ""},
        {"1", "1", "transparent", "1"},
        {"Yes", "yes", "transparent", ""},
        {" true\u3000", "true", "transparent", ""},
        {"0", "0", "opaque", "0"},
        {"NO", "no", "opaque", ""},
        {"False", "false", "opaque", ""},
        {"maybe", "maybe", "", ""},
        {"", "", "", ""},
        {" HIGH ", "high", "", ""},
        {"8s", "8s", "", "8"},
        {"8 sec", "8 sec", "", "8"},
        {"  8  ", "8", "", "8"},
        {"12S", "12s", "", "12"},
        {"8.5", "8.5", "", "85"},
        {"\u00c4RGER", "\u00e4rger", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_choice_value(c.input), c.choice) << c.input;
        EXPECT_EQ(normalize_background_value(c.input), c.background) << c.input;
        EXPECT_EQ(normalize_seconds_value(c.input), c.seconds) << c.input;
    }
}

TEST(Values, SupportedColumns) {
    EXPECT_THAT(SUPPORTED_COLUMNS,
                testing::UnorderedElementsAre("prompt", "asset_id", "category", "filename_prefix",
                                              "background", "size", "quality", "seconds"));
}

}  // namespace
}  // namespace tk
