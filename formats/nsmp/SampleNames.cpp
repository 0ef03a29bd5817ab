/*
 * Maps the 32-bit name hashes that synth presets store to readable sample names. sampleNameHash
 * turns a name into that hash, kSampleNames holds the known pairs in ascending id order, and
 * sampleNameFor binary-searches the table for an id. Both functions only read constant data.
 */
#include "formats/nsmp/SampleNames.h"

#include <algorithm>

namespace sv::nsmp
{
// Rows must stay sorted ascending by the low 32 bits of id, because sampleNameFor binary-searches
// them and would miss a row that is out of order. The count 90 must match the declaration in the
// header.
const std::array<SampleName, 90> kSampleNames = {{
    {3062954u, "Harjedalspipa_ST 4.1"},
    {84103840u, "Oboe Multi_ST 4.1"},
    {122419831u, "Horn Section Jazz 1_BR 4.1"},
    {127033685u, "SwingStr Leg Soft Cls_ProjectSAM 4.1"},
    {213201655u, "Celtic Harp_ProjectSAM 4.1"},
    {264740869u, "Small Choir Fem ah Soft_CL 4.1"},
    {431615132u, "Men+Boys Mm_SI 4.1"},
    {433287959u, "Small Chimes_ST 4.1"},
    {505473168u, "Jumbo Guitar_ST Gib 4.1"},
    {623628089u, "Wine Glasses Mellotron_M400 4.1"},
    {637067722u, "Harp 2_DV 4.1"},
    {689402950u, "SwingStr Legato Cls_ProjectSAM 4.1"},
    {723572944u, "Horn Section Funk 1_BR 4.1"},
    {795558776u, "Small Choir Fem oh Soft_CL 3.0"},
    {822855032u, "Swing Upright Bass_ProjectSAM 4.1"},
    {864597029u, "SymphStr FastAtk Amb_ProjectSAM 4.1"},
    {993369683u, "Gamba 8_ST 4.1"},
    {1060642766u, "Pick Bass K 63_ST 4.1"},
    {1180513908u, "Cathedral Organ All Stops_SR 4.1"},
    {1229946836u, "Angelic Choir 5 Ih_PS ste 3.0"},
    {1236835218u, "Rorflojt 4_ST 4.1"},
    {1282040345u, "SymphStr XSoft Amb_ProjectSAM 4.1"},
    {1321663019u, "Flute Mellotron_MKII 4.1"},
    {1330716637u, "Glockenspiel_ST 4.1"},
    {1343381000u, "French Horns_KH 4.1"},
    {1403408032u, "Warm Pad 1_NLA1 CL 4.1"},
    {1406648290u, "SwingStr Leg Soft Amb_ProjectSAM 4.1"},
    {1541413108u, "Orchestral Brass_BR 4.1"},
    {1591207724u, "Metallophone_DV 4.1"},
    {1627200818u, "Recorder Multi_ST 4.1"},
    {1661621168u, "SymphStr Sordino Amb_ProjectSAM 4.1"},
    {1671521020u, "Ac Guitar 12 Str_ST 4.1"},
    {1924803263u, "Men+Boys Oo Soft_SI 4.1"},
    {1931804452u, "Swing Big Band Amb_ProjectSAM 4.1"},
    {1975923359u, "Small Choir Male oh Soft_CL 3.0"},
    {1990208678u, "Banjo 1_DV 4.1"},
    {2046449085u, "Swing Upright Bass Slap_ProjectSAM 4.1"},
    {2180199104u, "SymphStr Sordino Cls_ProjectSAM 4.1"},
    {2278298181u, "Female voices ah_SR 4.1"},
    {2300957938u, "Nylon Guitar 2_ST 4.1"},
    {2324211628u, "Flute Multi_ST 4.1"},
    {2584396166u, "Cathedral Organ_SR 4.1"},
    {2610712832u, "Clarinet Multi_ST 4.1"},
    {2716509210u, "Finger Bass ALB_ST 4.1"},
    {2726408844u, "Ac Guitar Finger_ST Mart 4.1"},
    {2748011711u, "BrassSection Double 2_CL 4.1"},
    {2768936524u, "Strings Multi FastAtk_ST 4.1"},
    {2785224982u, "Horns+Winds_SR 4.1"},
    {2841415599u, "Eminent 310 Str L 8+4_PH 4.13"},
    {2843131652u, "Trumpet_ST 4.1"},
    {2906811051u, "Swing Big Band Soft Amb_ProjectSAM 4.1"},
    {2943699334u, "SymphStr Spicc Amb_ProjectSAM 4.1"},
    {3007268156u, "Angelic Choir 4 Oh_PS 3.0"},
    {3040922269u, "Trumpets Legato_KH 4.1"},
    {3044605558u, "Small Choir Fem oh Soft_CL 4.1"},
    {3055420235u, "Six-String Bass VI_ST 4.1"},
    {3068103786u, "Tubular Bells_ST 4.1"},
    {3071849432u, "Indian Santoor_PS 4.1"},
    {3073805452u, "Harp 1_ST 4.1"},
    {3096957617u, "Finger Bass P 58_ST 4.1"},
    {3100227591u, "Muted Brass Legato_SR 4.1"},
    {3113519129u, "Brass Section Pop 3_BR 4.1"},
    {3129717527u, "English Horn_ST 4.1"},
    {3165533795u, "Principal 8_ST 4.1"},
    {3253818411u, "Orchestral Brass Soft_BR 4.1"},
    {3257696976u, "Upright Bass Finger_BS 4.1"},
    {3262471627u, "SwingStr Stacc Amb_ProjectSAM 4.1"},
    {3267790505u, "Pop Strings_KG 4.1"},
    {3324987194u, "Angelic Choir 5 Uh_PS 3.0"},
    {3349339141u, "Fretless Bass MM_ST 4.1"},
    {3353322281u, "Strings+Winds_SR 4.1"},
    {3381366498u, "SymphStr XSoft Cls_ProjectSAM 4.1"},
    {3421855808u, "SwingStr Legato Amb_ProjectSAM 4.1"},
    {3491020436u, "Soft Strings Legato_SR 3.0"},
    {3564918607u, "SymphStr Leg Soft Amb_ProjectSAM 4.1"},
    {3646567370u, "Plattenglocken_ST 4.1"},
    {3683049632u, "Jazz Guitar_ST 4.1"},
    {3697708172u, "Swing Big Band Soft Cls_ProjectSAM 4.1"},
    {3846026064u, "SymphStr Legato Amb_ProjectSAM 4.1"},
    {3852669807u, "All Winds Legato_SR 4.1"},
    {3898851004u, "SwingStr Stacc Cls_ProjectSAM 4.1"},
    {3916303921u, "OrchStrings Legato_KH 4.1"},
    {3918615442u, "Female Solo Voice Chamberlin_M25 4.1"},
    {3928916420u, "Kalimba_KG 4.1"},
    {4045693000u, "Indian Surmantal_PS 4.1"},
    {4116339389u, "3-Flutes Legato_SO 4.1"},
    {4151178886u, "E Guitar S 62_ST 4.1"},
    {4196852178u, "3 Violins Mellotron_MKII 4.1"},
    {4280239005u, "ELKA Rhapsodie Str1_ 4.13"},
    {4288907252u, "SymphStr Pizz Amb_ProjectSAM 4.1"},
}};

uint32_t sampleNameHash(std::string_view name) noexcept
{
    constexpr uint32_t m = 0x5BD1E995u;
    // Bytes are read as unsigned so that characters above 0x7F are not sign-extended when they are
    // shifted into k or h.
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    const std::size_t length = name.size();
    // Seeding with the length makes names that differ only in length hash differently, even when
    // their bytes are otherwise alike.
    uint32_t h = static_cast<uint32_t>(length);
    std::size_t i = 0;
    // This is written as length - i rather than i + 4 <= length. Since i never passes length, the
    // subtraction cannot wrap. For a 6-byte name, bytes 0..3 form one block, and the loop then
    // stops with i = 4.
    for (; length - i >= 4; i += 4)
    {
        // The first byte of each block goes to bits 24..31, so the hash does not depend on the
        // host's byte order.
        uint32_t k = (uint32_t(bytes[i]) << 24) | (uint32_t(bytes[i + 1]) << 16) | (uint32_t(bytes[i + 2]) << 8)
                     | uint32_t(bytes[i + 3]);
        // Each block is multiplied, folded by its top byte and multiplied again before it is mixed
        // into h.
        k *= m;
        k ^= k >> 24;
        k *= m;
        h = (h * m) ^ k;
    }
    // Only 0 to 3 bytes remain here. In the 6-byte example the 2 tail bytes enter case 2: bytes[5]
    // is shifted by 8, it falls through to XOR bytes[4], and then h is multiplied once.
    switch (length - i)
    {
    // The fallthroughs let each case add its own byte and then every lower one, so the single
    // multiply in case 1 covers every non-empty tail.
    case 3: h ^= uint32_t(bytes[i + 2]) << 16; [[fallthrough]];
    case 2: h ^= uint32_t(bytes[i + 1]) << 8; [[fallthrough]];
    case 1:
        h ^= uint32_t(bytes[i]);
        h *= m;
        break;
    default: break;
    }
    // These final shifts and the multiply spread the last bytes' effect over all 32 bits of h
    // before it is returned.
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h == 0 ? 1u : h;
}

const char* sampleNameFor(uint32_t id) noexcept
{
    // The comparator casts each row id to 32 bits, so only the low half takes part in the search.
    // lower_bound returns the first row whose id is not below the wanted one, or end().
    const auto it = std::lower_bound(kSampleNames.begin(), kSampleNames.end(), id,
                                     [](const SampleName& row, uint32_t wanted) { return static_cast<uint32_t>(row.id) < wanted; });
    // The equality test is needed because lower_bound also lands on the next larger id when this
    // one is absent.
    if (it != kSampleNames.end() && static_cast<uint32_t>(it->id) == id)
        return it->name;
    return nullptr;
}
} // namespace sv::nsmp
