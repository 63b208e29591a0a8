/*
 * Checks base64_encode and base64_decode against known pairs, against each other over all 256 byte
 * values, and against input the decoder must refuse. The tests share no state. Decoding is lenient
 * only towards blanks and line breaks; the other departures tried here must end in Base64Error.
 */
#include "batch_image_generator/support/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tk {
namespace {

TEST(Base64, RoundTripsTheTestVectorsOfTheStandard) {
    // The vectors of RFC 4648, section 10.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(plain), encoded) << plain;
        EXPECT_EQ(base64_decode(encoded), plain) << encoded;
    }
}

TEST(Base64, DecodesEveryByteValueAndBothHighCharacters) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    const std::string encoded = base64_encode(all);
    // The two finds show that these 256 bytes really produce both characters, so the round trip
    // below covers them.
    EXPECT_NE(encoded.find('+'), std::string::npos);
    EXPECT_NE(encoded.find('/'), std::string::npos);
    EXPECT_EQ(base64_decode(encoded), all);
    // The characters stand for 62 63 62 63; their 24 bits regroup into the bytes fb ff bf.
    EXPECT_EQ(base64_decode("+/+/"), std::string("\xfb\xff\xbf", 3));
}

TEST(Base64, SkipsLineBreaksAndBlanks) {
    EXPECT_EQ(base64_decode("Zm9v\r\nYmFy\n"), "foobar");
    EXPECT_EQ(base64_decode(" Zm9v YmE= "), "fooba");
}

TEST(Base64, RejectsMalformedText) {
    // The last case passes its length, since a plain literal would end at the zero byte and leave
    // only Zm.
    const std::vector<std::string> cases = {
        "Zm9v!",     // not in the alphabet
        "Zm-v",      // URL-safe alphabet is not the standard one
        "Zg",        // missing padding
        "Zg=",       // short padding
        "Zm9vY===",  // too much padding
        "Zg==Zg==",  // data after padding
        "=Zg=",      // padding first
        "Zm9vY",     // a lone trailing character
        std::string("Zm\0v", 4),
    };
    for (const auto& text : cases) {
        EXPECT_THROW(base64_decode(text), Base64Error) << text;
    }
}

TEST(Base64, ErrorNamesTheOffendingCharacter) {
    try {
        base64_decode("Zm9v\xc3\xa9");
        FAIL() << "no error";
    } catch (const Base64Error& e) {
        EXPECT_STREQ(e.what(), "invalid base64: unexpected character 0xc3 at position 4");
    }
}

}  // namespace
}  // namespace tk
