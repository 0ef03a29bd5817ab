#pragma once

#include <string>
#include <vector>

/** Finding the user's piano library that a Nord piano preset names. A preset names its piano by
    the model name of `kPianoNames` ("Grand Imperial XL", "Clavinet D6 6.1"); the user's files are
    named freely ("Grand_Imperial_XL 5.3.npno") and carry their own header name and variant. Every
    name is reduced to a normalised text and an optional version number, each local piano offers
    up to three such keys, and the best match is chosen by version with a fixed tie-break.

    All functions are pure and callable from any thread. Texts are UTF-8 byte strings treated as
    bytes: only ASCII letters are lowered. */
namespace sv::npno
{
/** A name reduced for matching. */
struct Key
{
    std::string name; ///< normalised text without a trailing version
    int version = 0;  ///< major × 100 + minor; 0 when there is none

    bool operator==(const Key&) const = default;
};

/** One piano of the user's library as a candidate for a preset. */
struct LocalPiano
{
    std::string path;     ///< full path of the file
    std::string fileStem; ///< file name without extension
    std::string name;     ///< header name (or the file stem when the header has none)
    std::string detail;   ///< header variant text, often empty
    int version = 0;      ///< from the library's version text, see `libraryVersion`
};

/** Drops a trailing ".npno" (any case) from a text of 6 bytes or more, turns '_' and every run of
    white space into one space, trims trailing spaces and lowers ASCII letters:
    "Grand_Imperial_XL.NPNO" gives "grand imperial xl". */
std::string normalize(std::string text);

/** "major.minor" with one or two digits each, as major × 100 + minor, a one-digit minor counting
    as tenths ("6.1" and "6.10" give 610, "6.01" gives 601); 0 for any other text. */
int versionNumber(const std::string& text);

/** The normalised name split into base and version when it ends in a version number not preceded
    by a digit or a dot: "Grand Imperial XL 5.3" gives {"grand imperial xl", 530}; "Piano 100.2",
    "Grand 1.2.3" and "5.1" keep their whole text and version 0. */
Key pianoKey(const std::string& name);

/** True when `text` is `prefix`, or begins with `prefix` followed by a space. */
bool startsWithWord(const std::string& text, const std::string& prefix);

/** True when some model of `kPianoNames`, normalised, is `base` followed by a size word (" xl",
    " xm", " lrg", " med" or " sml"). */
bool isSizedBase(const std::string& base);

/** The version of a library's version text "5.30": the number before the first '.' × 100 plus
    the number after it (each read as C's atoi does, saturating instead of overflowing); 0 when
    there is no '.' or it comes first. */
int libraryVersion(const std::string& text);

/** The keys a local piano offers, in the order they are tried: its file stem; its header name
    with the variant word taken out of a stem that carries it; its bare header name, unless the
    stem already begins with it or a model is that name with a size word. */
std::vector<Key> pianoKeys(const LocalPiano& piano);

/** Index of the candidate that best matches the model name `wanted`, or −1 when none does. A
    candidate matches through the first of its keys whose name equals the wanted key's and, when
    the wanted name carries a version, whose version equals it; its score is that key's version.
    The highest score wins; on equal scores the file stem that sorts first byte-wise. */
int bestPiano(const std::string& wanted, const std::vector<LocalPiano>& candidates);
} // namespace sv::npno
