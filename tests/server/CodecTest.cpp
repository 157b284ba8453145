// Build lists sorted by version, version texts split, and base64.
#include "UpdateServerRequest.h"
#include "base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using Builds = UpdateServerRequest::BuildMap;
using List = UpdateServerRequest::BuildList;

std::vector<std::string> builds(const List& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) {
        out.push_back(entry.first);
    }
    return out;
}

} // namespace

TEST(BuildSort, NewestVersionFirst) {
    struct Case {
        Builds builds;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {{{"1", "1.2.3"}, {"2", "1.10.0"}, {"3", "1.9.9"}}, {"2", "3", "1"}},
        // A part counts by its low 8 bits, as a module reports it: 1.2.300
        // is 1.2.44, above 1.2.43 and below 1.2.45.
        {{{"a", "1.2.43"}, {"b", "1.2.300"}}, {"b", "a"}},
        {{{"a", "1.2.43"}, {"b", "1.2.300"}, {"c", "1.2.45"}}, {"c", "b", "a"}},
        {{{"a", "1.2.-1"}, {"b", "1.2.254"}}, {"a", "b"}},   // -1 is 255
        {{{"a", " 2.+3.4rc1"}, {"b", "2.3.3"}}, {"a", "b"}}, // white space, sign, tail
        // Versions that are not three numbers go last, in key order.
        {{{"10", ""},
          {"11", "1.2"},
          {"12", "0.0.1"},
          {"13", "x.y.z"},
          {"14", "1.2.3.4"},
          {"15", "2.0.0"},
          {"16", "1..3"},
          {"17", "1.2.99999999999"}},
         {"15", "12", "10", "11", "13", "14", "16", "17"}},
        // Equal versions keep key order.
        {{{"3", "1.0.0"}, {"1", "1.0.0"}, {"2", "1.0.0"}}, {"1", "2", "3"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        List sorted = UpdateServerRequest::SortBuildsByVersion(c.builds);
        EXPECT_EQ(builds(sorted), c.order);
        for (const auto& [build, version] : sorted) {
            EXPECT_EQ(c.builds.at(build), version);
        }
    }
}

TEST(BuildSort, SplitVersion) {
    using V = std::vector<std::string>;
    EXPECT_EQ(UpdateServerRequest::SplitQuorbitalVersion("1.2.3"), (V{"1", "2", "3"}));
    EXPECT_EQ(UpdateServerRequest::SplitQuorbitalVersion("1..3"), (V{"1", "", "3"}));
    EXPECT_EQ(UpdateServerRequest::SplitQuorbitalVersion(".."), (V{"", "", ""}));
    for (const char* text : {"", "1", "1.2", "1.2.3.", "1.2.3.4"}) {
        EXPECT_TRUE(UpdateServerRequest::SplitQuorbitalVersion(text).empty()) << text;
    }
}

TEST(Base64, KnownTexts) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"A", "QQ=="},
        {"AB", "QUI="},
        {"ABC", "QUJD"},
        {"ABCD", "QUJDRA=="},
        {std::string("\0\xff\xfe", 3), "AP/+"},
        {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        size_t length = 99;
        auto text = base64_encode(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                  &length);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text.get(), length), c.text);
        EXPECT_EQ(text[length], '\0');

        auto bytes = base64_decode(c.text.data(), c.text.size(), &length);
        ASSERT_NE(bytes, nullptr) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.get()), length), c.bytes);
        EXPECT_EQ(bytes[length], 0);
    }
}

TEST(Base64, RoundTripOfEveryTailLength) {
    std::mt19937 random(7);
    for (size_t size : {1000u, 1001u, 1002u, 65536u}) {
        std::vector<uint8_t> data(size);
        for (auto& b : data) {
            b = static_cast<uint8_t>(random());
        }
        size_t textLength = 0, length = 0;
        auto text = base64_encode(data.data(), data.size(), &textLength);
        EXPECT_EQ(textLength, (size + 2) / 3 * 4);
        auto back = base64_decode(text.get(), textLength, &length);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(back.get(), back.get() + length), data);
    }
}

TEST(Base64, RefusedTexts) {
    for (const std::string& text : std::vector<std::string>{
             "QUJ", "QUJDR", "QUJDRA", "QQ*=", "QU D", "QUJ\n", "Q=Q=", "====", "QQ=A", "=QUJ",
             "QUJD\r", "QU=DQUJD", "QUJDQUJ-", std::string("QU\0D", 4), "QUJ\xc3\xa9"}) {
        size_t length = 99;
        EXPECT_EQ(base64_decode(text.data(), text.size(), &length), nullptr)
            << ::testing::PrintToString(text);
        EXPECT_EQ(length, 99u);
    }
}

namespace {

// The obvious decoder, character by character, for comparison.
bool sReference(const std::string& text, std::vector<uint8_t>& out) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.clear();
    if (text.size() % 4 != 0) {
        return false;
    }
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    uint32_t bits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        size_t value = alphabet.find(text[i]);
        if (i >= text.size() - padding) {
            value = 0;
        } else if (value == std::string::npos || text[i] == '\0') {
            return false;
        }
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if (i % 4 == 3) {
            out.push_back(static_cast<uint8_t>(bits >> 16));
            out.push_back(static_cast<uint8_t>(bits >> 8));
            out.push_back(static_cast<uint8_t>(bits));
        }
    }
    out.resize(out.size() - padding);
    return true;
}

} // namespace

TEST(Base64, EveryByteAnywhereInALongText) {
    // Long enough for the wide path, with a tail for the narrow one.
    std::mt19937 random(11);
    std::vector<uint8_t> data(150);
    for (auto& b : data) {
        b = static_cast<uint8_t>(random());
    }
    size_t textLength = 0;
    auto encoded = base64_encode(data.data(), data.size(), &textLength);
    const std::string text(encoded.get(), textLength);
    for (size_t at : {0u, 1u, 13u, 31u, 32u, 47u, 63u, 64u, 100u, 195u}) {
        for (int c = 0; c < 256; ++c) {
            std::string changed = text;
            changed[at] = static_cast<char>(c);
            std::vector<uint8_t> expected;
            const bool valid = sReference(changed, expected);
            size_t length = 0;
            auto decoded = base64_decode(changed.data(), changed.size(), &length);
            ASSERT_EQ(decoded != nullptr, valid) << "byte " << c << " at " << at;
            std::string inPlace = changed;
            ASSERT_EQ(base64_decode_in_place(inPlace.data(), inPlace.size(), &length), valid);
            if (valid) {
                ASSERT_EQ(std::vector<uint8_t>(decoded.get(), decoded.get() + expected.size()),
                          expected);
                ASSERT_EQ(length, expected.size());
                ASSERT_EQ(std::vector<uint8_t>(inPlace.begin(), inPlace.begin() + length),
                          expected);
            }
        }
    }
}

TEST(Base64, InPlaceOverLargeTexts) {
    std::mt19937 random(5);
    for (size_t size : {0u, 1u, 2u, 3u, 23u, 24u, 25u, 47u, 48u, 49u, 1u << 20, (1u << 20) + 1}) {
        std::vector<uint8_t> data(size);
        for (auto& b : data) {
            b = static_cast<uint8_t>(random());
        }
        size_t textLength = 0, length = 99;
        auto encoded = base64_encode(data.data(), data.size(), &textLength);
        std::string text(encoded.get(), textLength);
        ASSERT_TRUE(base64_decode_in_place(text.data(), text.size(), &length)) << size;
        EXPECT_EQ(length, size);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), text.begin(),
                               [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
    }
}
