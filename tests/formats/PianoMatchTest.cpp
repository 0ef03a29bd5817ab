/*
 * Tests the piano-name matching used to pair a wanted piano name with local .npno files. Names are
 * normalized, split into a base name and an optional trailing version, expanded into the keys a
 * local file can be found by, and scored so that bestPiano returns a candidate index or -1. Each
 * test is table-driven, and SCOPED_TRACE labels the failing row.
 */
#include "formats/presets/PianoMatch.h"

#include <gtest/gtest.h>

#include <climits>

using sv::npno::Key;
using sv::npno::LocalPiano;

TEST(PianoMatch, Normalize)
{
    // Normalization lowercases ASCII, turns underscores and whitespace runs into single spaces,
    // trims, and strips a final ".npno" in any case; the extension is checked before trimming, so
    // a trailing space keeps it.
    const std::pair<std::string, std::string> cases[] = {
        {"Grand_Imperial_XL.NPNO", "grand imperial xl"},
        {"  Soft  \t Grand \r\n", "soft grand"},
        {".npno", ".npno"},            // too short to carry the extension
        {"a.npno", "a"},
        {"Piano.npno ", "piano.npno"}, // the extension is not at the very end
        {"__Studio__Grand_", "studio grand"},
        {"ÉPIANO", "\xc3\x89piano"},   // only ASCII letters are lowered
        {"", ""},
    };
    for (const auto& [text, expected] : cases)
    {
        SCOPED_TRACE(text);
        EXPECT_EQ(sv::npno::normalize(text), expected);
    }
}

TEST(PianoMatch, VersionNumber)
{
    // Only "M.m" with one or two digits on each side is accepted; a one-digit minor counts as
    // tenths, so "6.1" gives 610 and "6.01" gives 601; anything else gives 0.
    const std::pair<std::string, int> cases[] = {
        {"6.1", 610}, {"6.10", 610}, {"6.01", 601}, {"5.0", 500}, {"10.25", 1025}, {"0.5", 50},
        {"100.2", 0}, {"6.123", 0}, {"6.", 0}, {".5", 0}, {"6", 0}, {"a.1", 0}, {"6.1 ", 0}, {"", 0},
    };
    for (const auto& [text, expected] : cases)
    {
        SCOPED_TRACE(text);
        EXPECT_EQ(sv::npno::versionNumber(text), expected);
    }
}

TEST(PianoMatch, PianoKey)
{
    // A version is split off only when valid, at the very end and preceded by name text; the
    // extension is removed first, so "5.4.npno" yields 540, while "Piano 100.2" and a bare "5.1"
    // keep the whole text with version 0.
    const std::pair<std::string, Key> cases[] = {
        {"Grand Imperial XL 5.3", {"grand imperial xl", 530}},
        {"Clavinet D6 6.1", {"clavinet d6", 610}},
        {"Clavinet D6 5.0", {"clavinet d6", 500}},
        {"Piano 10.25", {"piano", 1025}},
        {"Piano 100.2", {"piano 100.2", 0}},
        {"Grand 1.2.3", {"grand 1.2.3", 0}},
        {"5.1", {"5.1", 0}},
        {"  5.1", {"5.1", 0}},
        {"Studio Grand 1 Sml", {"studio grand 1 sml", 0}},
        {"Grand_Imperial_XL 5.4.npno", {"grand imperial xl", 540}},
        {"EP6v6.1", {"ep6v", 610}},
        {"Piano 6.1.", {"piano 6.1.", 0}},
    };
    for (const auto& [name, expected] : cases)
    {
        SCOPED_TRACE(name);
        const Key key = sv::npno::pianoKey(name);
        EXPECT_EQ(key.name, expected.name);
        EXPECT_EQ(key.version, expected.version);
    }
}

TEST(PianoMatch, StartsWithWordAndSizedBase)
{
    // The prefix must end at a word boundary, and an empty prefix never matches.
    EXPECT_TRUE(sv::npno::startsWithWord("grand imperial xl", "grand imperial"));
    EXPECT_FALSE(sv::npno::startsWithWord("grand imperialxl", "grand imperial"));
    EXPECT_TRUE(sv::npno::startsWithWord("grand", "grand"));
    EXPECT_FALSE(sv::npno::startsWithWord("gran", "grand"));
    EXPECT_FALSE(sv::npno::startsWithWord("grand", ""));

    EXPECT_TRUE(sv::npno::isSizedBase("soft grand"));     // "Soft Grand XL"
    EXPECT_TRUE(sv::npno::isSizedBase("grand imperial")); // "Grand Imperial Med"
    EXPECT_FALSE(sv::npno::isSizedBase("epiano 1 mk i"));
    EXPECT_FALSE(sv::npno::isSizedBase("marimba"));
    EXPECT_FALSE(sv::npno::isSizedBase("soft grand xl"));
    EXPECT_FALSE(sv::npno::isSizedBase(""));
}

TEST(PianoMatch, LibraryVersion)
{
    // Unlike versionNumber, the minor is read as a plain integer ("6.1" gives 601), surrounding
    // junk is tolerated, and a dot is required; the huge major is capped rather than overflowing,
    // giving (INT_MAX / 200) * 100 + 1.
    const std::pair<std::string, int> cases[] = {
        {"5.30", 530}, {"5.03", 503}, {"6.1", 601}, {"12.00", 1200}, {"5", 0}, {".30", 0}, {"", 0},
        {"5.", 500}, {"x.30", 30}, {" 7.5z", 705}, {"99999999999999999999.1", (INT_MAX / 200) * 100 + 1},
    };
    for (const auto& [text, expected] : cases)
    {
        SCOPED_TRACE(text);
        EXPECT_EQ(sv::npno::libraryVersion(text), expected);
    }
}

TEST(PianoMatch, KeysOfALocalPiano)
{
    // keys holds the exact ordered list that pianoKeys must return.
    struct Case
    {
        const char* what;
        LocalPiano piano;
        std::vector<Key> keys;
    };
    // The stem's key comes first and the header name's key second; a nonzero entry version
    // overrides the stem's, a detail word is also dropped from the stem, a sized-base header name
    // adds no key, and the header-name key carries only the entry version.
    const Case cases[] = {
        {"stem and bare name",
         {"/l/Grand_Imperial_XL 5.3.npno", "Grand_Imperial_XL 5.3", "Concert", "", 0},
         {{"grand imperial xl", 530}, {"concert", 0}}},
        {"the entry's version wins over the stem's",
         {"/l/a.npno", "Grand Imperial XL 5.3", "Grand Imperial XL", "", 540},
         {{"grand imperial xl", 540}}},
        {"variant word dropped from the stem",
         {"/l/a.npno", "Grand Imperial Bright XL", "Grand Imperial", "Bright", 530},
         {{"grand imperial bright xl", 530}, {"grand imperial xl", 530}}},
        {"stem is name and variant",
         {"/l/a.npno", "Marimba Mono", "Marimba", "Mono", 0},
         {{"marimba mono", 0}, {"marimba", 0}}},
        {"a sized base offers no bare name",
         {"/l/a.npno", "My piano", "Soft Grand", "", 500},
         {{"my piano", 500}}},
        {"the bare name keeps the entry's version only",
         {"/l/a.npno", "Old Upright 5.3", "Upright Thing", "", 0},
         {{"old upright", 530}, {"upright thing", 0}}},
        {"no header name",
         {"/l/a.npno", "Piano", "", "Bright", 0},
         {{"piano", 0}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sv::npno::pianoKeys(c.piano), c.keys);
    }
}

TEST(PianoMatch, BestPiano)
{
    // Builds a LocalPiano in field order path, stem, name, detail, version, with path
    // "/l/<stem>.npno".
    auto piano = [](std::string stem, std::string name, int version, std::string detail = {})
    { return LocalPiano {"/l/" + stem + ".npno", stem, std::move(name), std::move(detail), version}; };

    struct Case
    {
        const char* what;
        std::string wanted;
        std::vector<LocalPiano> candidates;
        int expected;
    };
    // A wanted version rejects lower candidates; among matches the highest version wins, then the
    // stem that sorts first in byte order ("W" before "w"), then a proper prefix, and otherwise
    // the earlier index; "Mallets" wins at version 100 through its header name alone.
    const Case cases[] = {
        {"highest version", "Grand Imperial XL",
         {piano("Grand Imperial XL 5.3", "Grand Imperial XL", 530), piano("Grand_Imperial_XL 5.4", "Grand Imperial XL", 540)},
         1},
        {"a wanted version must be met", "Clavinet D6 6.1",
         {piano("Clavinet D6 5.0", "Clavinet D6", 500)}, -1},
        {"a wanted version is met", "Clavinet D6 6.1",
         {piano("Clavinet D6 5.0", "Clavinet D6", 500), piano("Clav", "Clavinet D6", 610)}, 1},
        {"equal scores: the stem that sorts first", "Wurlitzer 1",
         {piano("wurlitzer 1", "Wurlitzer 1", 0), piano("Wurlitzer 1", "Wurlitzer 1", 0)}, 1},
        {"equal scores: a proper prefix first", "Marimba",
         {piano("Marimba x", "Marimba", 0), piano("Marimba", "Marimba", 0)}, 1},
        {"equal scores: the earlier stays when equal", "Marimba",
         {piano("Marimba", "Marimba", 300), piano("Marimba", "Marimba", 300)}, 0},
        {"a sized base is not reached through the header name", "Soft Grand",
         {piano("My Grand", "Soft Grand", 500)}, -1},
        {"a bare name is reached through the header name", "Marimba",
         {piano("Mallets", "Marimba", 500)}, 0},
        {"variant word dropped", "Grand Imperial XL",
         {piano("Grand Imperial Bright XL", "Grand Imperial", 530, "Bright")}, 0},
        {"the stem's version stands in for a missing entry version", "Clavinet D6 6.1",
         {piano("Clavinet D6 6.1", "Clavinet", 0)}, 0},
        {"a matching key is enough whatever its version", "Marimba",
         {piano("Marimba", "Marimba", 0), piano("Mallets", "Marimba", 100)}, 1},
        {"no candidates", "Marimba", {}, -1},
        {"empty wanted name", "", {piano("x", "", 0)}, -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sv::npno::bestPiano(c.wanted, c.candidates), c.expected);
    }
}
