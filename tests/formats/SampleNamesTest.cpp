/*
 * Checks the sample-name table against the name hash. Each row's id equals the hash of its name,
 * except one oboe row whose stored id the hash does not give. The table is strictly ascending by
 * id. Lookup answers by exact id only. The hash yields fixed values for every tail length.
 */
#include "formats/nsmp/SampleNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

TEST(SampleNames, EveryRowIsTheHashOfItsNameButTheOboe)
{
    for (const auto& row : sv::nsmp::kSampleNames)
    {
        SCOPED_TRACE(row.name);
        if (std::strcmp(row.name, "Oboe Multi_ST 4.1") == 0)
        {
            EXPECT_EQ(row.id, 84103840u);
            // Because this row's id is not its name's hash, the lookup at the end of the next test
            // finds nothing for that hash.
            EXPECT_NE(sv::nsmp::sampleNameHash(row.name), 84103840u);
        }
        else
        {
            EXPECT_EQ(row.id, sv::nsmp::sampleNameHash(row.name));
        }
    }
}

TEST(SampleNames, TableIsAscendingAndLookedUpByIdOnly)
{
    // Strictly ascending, so no two rows share an id.
    for (std::size_t i = 1; i < sv::nsmp::kSampleNames.size(); ++i)
        EXPECT_LT(sv::nsmp::kSampleNames[i - 1].id, sv::nsmp::kSampleNames[i].id) << i;

    for (const auto& row : sv::nsmp::kSampleNames)
    {
        EXPECT_STREQ(sv::nsmp::sampleNameFor(static_cast<uint32_t>(row.id)), row.name);
        // Plain ASCII, so the name reads the same as Latin-1 or UTF-8 text.
        for (const char* c = row.name; *c != '\0'; ++c)
            EXPECT_TRUE(*c >= 0x20 && *c < 0x7F) << row.name;
    }
    EXPECT_STREQ(sv::nsmp::sampleNameFor(3062954u), "Harjedalspipa_ST 4.1");
    EXPECT_STREQ(sv::nsmp::sampleNameFor(4288907252u), "SymphStr Pizz Amb_ProjectSAM 4.1");
    EXPECT_EQ(sv::nsmp::sampleNameFor(sv::nsmp::sampleNameHash("Oboe Multi_ST 4.1")), nullptr);
    // The hash maps 0 to 1, so it never yields id 0.
    EXPECT_EQ(sv::nsmp::sampleNameFor(0u), nullptr);
    EXPECT_EQ(sv::nsmp::sampleNameFor(0xFFFFFFFFu), nullptr);
    // One above an existing id finds nothing, so lookup matches ids exactly rather than by nearest
    // row.
    EXPECT_EQ(sv::nsmp::sampleNameFor(3062955u), nullptr);
}

TEST(SampleNames, HashOfEveryTailLength)
{
    // Reference values worked by hand from the hash's definition (big-endian blocks).
    EXPECT_EQ(sv::nsmp::sampleNameHash("Harjedalspipa_ST 4.1"), 3062954u); // 20 bytes: blocks only
    EXPECT_EQ(sv::nsmp::sampleNameHash("SymphStr Pizz Amb_ProjectSAM 4.1"), 4288907252u);
    // Tails of every length; the empty text hashes to 0, which becomes 1.
    const std::pair<const char*, uint32_t> cases[] = {
        {"", 1u}, {"a", 2456313694u}, {"ab", 446775395u}, {"abc", 324500635u}, {"abcd", 2803544773u},
        {"abcde", 1867843324u}, {"abcdef", 3716102431u}, {"abcdefg", 317412962u},
    };
    for (const auto& [text, hash] : cases)
    {
        SCOPED_TRACE(text);
        EXPECT_EQ(sv::nsmp::sampleNameHash(text), hash);
    }
}
