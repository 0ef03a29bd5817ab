#include "formats/presets/PianoMatch.h"

#include "formats/presets/PianoPreset.h"

#include <algorithm>
#include <climits>
#include <cstddef>

namespace sv::npno
{
namespace
{
bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void trimTrailingSpaces(std::string& text)
{
    while (! text.empty() && text.back() == ' ')
        text.pop_back();
}

/** Length of the run of digits that ends just before `end`, at most `limit` + 1 counted. */
std::size_t digitsBefore(const std::string& text, std::size_t end, std::size_t limit)
{
    std::size_t count = 0;
    while (count <= limit && count < end && isDigit(text[end - 1 - count]))
        ++count;
    return count;
}

/** What C's atoi reads at the start of `text`, saturated to ±(INT_MAX / 200) so that the version
    arithmetic never overflows. */
int leadingNumber(const std::string& text)
{
    constexpr long long limit = INT_MAX / 200;
    std::size_t i = 0;
    while (i < text.size() && isWhiteSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && isDigit(text[i]); ++i)
        value = std::min(limit, value * 10 + (text[i] - '0'));
    return static_cast<int>(negative ? -value : value);
}

/** The model names of the table that end in a size word, without it, normalised. Built once. */
const std::vector<std::string>& sizedBases()
{
    static const std::vector<std::string> bases = []
    {
        static const char* const sizeWords[] = {" xl", " xm", " lrg", " med", " sml"};
        std::vector<std::string> found;
        for (const auto& row : kPianoNames)
        {
            const std::string model = normalize(row.name);
            for (const char* word : sizeWords)
            {
                const std::string suffix(word);
                if (model.size() > suffix.size() && model.compare(model.size() - suffix.size(), suffix.size(), suffix) == 0)
                {
                    found.push_back(model.substr(0, model.size() - suffix.size()));
                    break;
                }
            }
        }
        return found;
    }();
    return bases;
}
} // namespace

std::string normalize(std::string text)
{
    static const std::string extension = ".npno";
    if (text.size() >= 6)
    {
        std::string tail = text.substr(text.size() - extension.size());
        std::transform(tail.begin(), tail.end(), tail.begin(), lowered);
        if (tail == extension)
            text.resize(text.size() - extension.size());
    }

    std::string out;
    out.reserve(text.size());
    for (char c : text)
    {
        if (c == '_' || isWhiteSpace(c))
        {
            if (! out.empty() && out.back() != ' ')
                out.push_back(' ');
        }
        else
        {
            out.push_back(c);
        }
    }
    trimTrailingSpaces(out);
    std::transform(out.begin(), out.end(), out.begin(), lowered);
    return out;
}

int versionNumber(const std::string& text)
{
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 2)
        return 0;
    const std::size_t minorLength = text.size() - dot - 1;
    if (minorLength < 1 || minorLength > 2)
        return 0;
    if (! std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(dot), isDigit)
        || ! std::all_of(text.begin() + static_cast<std::ptrdiff_t>(dot) + 1, text.end(), isDigit))
        return 0;
    const int major = leadingNumber(text.substr(0, dot));
    int minor = leadingNumber(text.substr(dot + 1));
    if (minorLength == 1)
        minor *= 10;
    return major * 100 + minor;
}

Key pianoKey(const std::string& name)
{
    std::string n = normalize(name);

    // A version at the very end: one or two digits, a dot, one or two digits, preceded by the
    // start of the text or by a byte that is neither a digit nor a dot.
    const std::size_t minorDigits = digitsBefore(n, n.size(), 2);
    if (minorDigits < 1 || minorDigits > 2)
        return {std::move(n), 0};
    if (n.size() < minorDigits + 1 || n[n.size() - minorDigits - 1] != '.')
        return {std::move(n), 0};
    const std::size_t dot = n.size() - minorDigits - 1;
    const std::size_t majorDigits = digitsBefore(n, dot, 2);
    if (majorDigits < 1 || majorDigits > 2)
        return {std::move(n), 0};
    const std::size_t start = dot - majorDigits;
    if (start > 0 && (isDigit(n[start - 1]) || n[start - 1] == '.'))
        return {std::move(n), 0};

    std::string base = n.substr(0, start);
    trimTrailingSpaces(base);
    if (base.empty())
        return {std::move(n), 0};
    return {std::move(base), versionNumber(n.substr(start))};
}

bool startsWithWord(const std::string& text, const std::string& prefix)
{
    if (text == prefix)
        return true;
    return prefix.size() < text.size() && text.compare(0, prefix.size(), prefix) == 0 && text[prefix.size()] == ' ';
}

bool isSizedBase(const std::string& base)
{
    const auto& bases = sizedBases();
    return std::find(bases.begin(), bases.end(), base) != bases.end();
}

int libraryVersion(const std::string& text)
{
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0)
        return 0;
    return leadingNumber(text.substr(0, dot)) * 100 + leadingNumber(text.substr(dot + 1));
}

std::vector<Key> pianoKeys(const LocalPiano& piano)
{
    std::vector<Key> keys;
    const Key stem = pianoKey(piano.fileStem);
    const int version = piano.version != 0 ? piano.version : stem.version;
    keys.push_back({stem.name, version});

    const std::string name = normalize(piano.name);
    if (name.empty())
        return keys;

    // A file named after the model with the variant word in it ("grand imperial bright xl" for
    // "grand imperial", variant "bright") also answers to the name without that word.
    const std::string detail = normalize(piano.detail);
    const std::string withDetail = name + " " + detail;
    if (! detail.empty() && startsWithWord(stem.name, withDetail))
    {
        const std::string rest = stem.name.size() > withDetail.size() ? stem.name.substr(withDetail.size() + 1) : std::string();
        keys.push_back({rest.empty() ? name : name + " " + rest, version});
    }

    // The bare header name, only where no model is that name with a size word: otherwise a
    // preset naming the small model would take whatever file carries the bare name.
    if (! startsWithWord(stem.name, name) && ! isSizedBase(name))
        keys.push_back({name, piano.version});
    return keys;
}

int bestPiano(const std::string& wanted, const std::vector<LocalPiano>& candidates)
{
    const Key want = pianoKey(wanted);
    if (want.name.empty())
        return -1;

    int best = -1;
    int bestScore = -1;
    for (std::size_t i = 0; i < candidates.size(); ++i)
    {
        const auto keys = pianoKeys(candidates[i]);
        const auto match = std::find_if(keys.begin(), keys.end(), [&](const Key& key)
                                        { return key.name == want.name && (want.version == 0 || key.version == want.version); });
        if (match == keys.end())
            continue;
        const int score = match->version;
        const bool better = best < 0 || score > bestScore
                            || (score == bestScore && candidates[i].fileStem < candidates[static_cast<std::size_t>(best)].fileStem);
        if (better)
        {
            best = static_cast<int>(i);
            bestScore = score;
        }
    }
    return best;
}
} // namespace sv::npno
