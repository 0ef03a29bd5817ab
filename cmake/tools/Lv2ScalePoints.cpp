// A post-build step for the LV2 bundle's dsp.ttl. JUCE 7.0.5 writes a choice parameter's range
// in its own units (a three-way choice: 0 to 2) but its scale points normalised (0, 0.5, 1),
// so a host that offers the points as a menu sends values the plug-in reads as other choices.
// This rewrites each such point in the parameter's units: minimum + point × (maximum − minimum).
// Parameters whose range spans 1 (switches) are left as they are, and so is a file already
// rewritten (its points exceed 1), so running it twice changes nothing.
//
// It also writes every parameter's default, minimum, maximum and scale point values as decimals
// ("1.0", not "1", which Turtle reads as an integer while the parameters' range is
// atom:Float), and gives the plug-in its doap:license when a licence URI is given and the file
// has none.
//
// And it gives hosts Spanish labels where JUCE writes English ones: the ports JUCE names itself
// ("Audio Out 1", "Latency"...), the output group JUCE names after the bus, and the scale points
// of switches and choices ("Off", "On", the LFO's shapes); the parameters' own texts are left
// as they are. It drops the maintainer's homepage and e-mail that JUCE writes as empty IRIs
// ("<>", which readers resolve to the file's own address).
//
// usage: sv_lv2_scale_points DSP_TTL [LICENCE_URI]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{
/** The number after `key` in `block`, or false when there is none. */
bool numberAfter(const std::string& block, const std::string& key, double& value)
{
    const auto at = block.find(key);
    if (at == std::string::npos)
        return false;
    const char* start = block.c_str() + at + key.size();
    char* end = nullptr;
    value = std::strtod(start, &end);
    return end != start;
}

std::string formatted(double value)
{
    const double whole = std::round(value);
    char text[64];
    if (std::fabs(value - whole) < 1.0e-4)
        std::snprintf(text, sizeof text, "%.0f", whole);
    else
        std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

/** Writes each number after `key` in a parameter block as a decimal; true when one changed. */
bool asDecimals(std::string& block, const std::string& key)
{
    bool changed = false;
    for (size_t at = block.find(key); at != std::string::npos; at = block.find(key, at + key.size()))
    {
        const size_t start = at + key.size();
        size_t end = start;
        if (end < block.size() && (block[end] == '-' || block[end] == '+'))
            ++end;
        const size_t digits = end;
        while (end < block.size() && block[end] >= '0' && block[end] <= '9')
            ++end;
        // An integer literal: digits not followed by a point, an exponent or more of a name.
        if (end == digits || (end < block.size() && (block[end] == '.' || block[end] == 'e' || block[end] == 'E')))
            continue;
        block.insert(end, ".0");
        changed = true;
    }
    return changed;
}

/** Gives the plug-in's own block a doap:license when it has none; true when it changed. */
bool addLicence(std::string& block, const std::string& licence)
{
    if (licence.empty() || block.find("a lv2:InstrumentPlugin") == std::string::npos
        || block.find("doap:license") != std::string::npos)
        return false;
    const std::string key = "\tdoap:name ";
    const auto at = block.find(key);
    if (at == std::string::npos)
        return false;
    block.insert(at, "\tdoap:license <" + licence + "> ;\n");
    return true;
}

/** Spanish labels for the English ones JUCE writes. A scale point's label sits two tabs in,
    as "\t\trdfs:label"; a port's name two tabs in and a group's one tab in, as "lv2:name". */
struct Label
{
    const char* english;
    const char* spanish;
};

constexpr Label kScalePointLabels[] = {
    { "Off", "Desactivado" },      { "On", "Activado" },  { "Triangle", "Tri\xc3\xa1ngulo" },
    { "Saw", "Sierra" },           { "Saw down", "Sierra invertida" }, { "Square", "Cuadrada" },
};

constexpr Label kPortNames[] = {
    { "In", "Entrada MIDI" },          { "Out", "Salida de control" },
    { "Latency", "Latencia" },         { "Free Wheeling", "Proceso sin tiempo real" },
    { "Enabled", "Activado" },
};

constexpr Label kGroupNames[] = { { "Output", "Salida" }, { "Input", "Entrada" } };

/** The quoted text of `line` after `key` (and the rest of the line after the closing quote),
    or false when the line is not `key` followed by a quoted text. */
bool quotedAfter(const std::string& line, const std::string& key, std::string& text, std::string& rest)
{
    if (line.compare(0, key.size(), key) != 0 || line.size() < key.size() + 2 || line[key.size()] != '"')
        return false;
    const auto close = line.find('"', key.size() + 1);
    if (close == std::string::npos)
        return false;
    text = line.substr(key.size() + 1, close - key.size() - 1);
    rest = line.substr(close + 1);
    return true;
}

/** `text` in Spanish by `table`, or empty when the table has no such label. */
template <size_t n>
std::string spanishFor(const Label (&table)[n], const std::string& text)
{
    for (const auto& label : table)
        if (text == label.english)
            return label.spanish;
    return {};
}

/** The Spanish name of one of JUCE's audio ports ("Audio Out 2": "Salida de audio 2"). */
std::string audioPortName(const std::string& text)
{
    for (const auto& [english, spanish] : { std::pair<std::string, std::string> { "Audio Out ", "Salida de audio " },
                                            std::pair<std::string, std::string> { "Audio In ", "Entrada de audio " } })
        if (text.compare(0, english.size(), english) == 0 && text.size() > english.size()
            && text.find_first_not_of("0123456789", english.size()) == std::string::npos)
            return spanish + text.substr(english.size());
    return {};
}

/** Puts the block's labels in Spanish and drops its empty homepage and e-mail; true when it
    changed. */
bool inSpanish(std::string& block)
{
    std::string out;
    bool changed = false;
    size_t from = 0;
    while (from < block.size())
    {
        auto end = block.find('\n', from);
        end = end == std::string::npos ? block.size() : end + 1;
        std::string line = block.substr(from, end - from);
        from = end;

        const auto tabs = std::min(line.find_first_not_of('\t'), line.size());
        const auto body = line.substr(tabs);
        if (body.compare(0, 17, "foaf:homepage <> ") == 0 || body.compare(0, 13, "foaf:mbox <> ") == 0)
        {
            changed = true;
            continue;
        }
        std::string text, rest, spanish;
        if (tabs == 2 && quotedAfter(body, "rdfs:label ", text, rest))
            spanish = spanishFor(kScalePointLabels, text);
        else if (tabs == 2 && quotedAfter(body, "lv2:name ", text, rest))
        {
            spanish = audioPortName(text);
            if (spanish.empty())
                spanish = spanishFor(kPortNames, text);
        }
        else if (tabs == 1 && quotedAfter(body, "lv2:name ", text, rest) && block.find("a pg:") != std::string::npos)
            spanish = spanishFor(kGroupNames, text);
        if (!spanish.empty())
        {
            const auto key = body.substr(0, body.find('"'));
            line = std::string(tabs, '\t') + key + '"' + spanish + '"' + rest;
            changed = true;
        }
        out += line;
    }
    if (changed)
        block = out;
    return changed;
}

/** Rewrites the scale points of one parameter block; true when it changed. */
bool rescale(std::string& block)
{
    if (block.find("lv2:enumeration") == std::string::npos)
        return false;
    double minimum = 0.0, maximum = 0.0;
    if (!numberAfter(block, "lv2:minimum ", minimum) || !numberAfter(block, "lv2:maximum ", maximum))
        return false;
    const double span = maximum - minimum;
    if (!(span > 1.0))
        return false;

    const std::string key = "rdf:value ";
    struct Point
    {
        size_t start, length;
        double value;
    };
    std::vector<Point> points;
    for (size_t at = block.find(key); at != std::string::npos; at = block.find(key, at + key.size()))
    {
        const char* start = block.c_str() + at + key.size();
        char* end = nullptr;
        const double value = std::strtod(start, &end);
        if (end == start || value < 0.0 || value > 1.0)
            return false; // not normalised: already in the parameter's units
        points.push_back({ at + key.size(), size_t(end - start), value });
    }
    for (auto p = points.rbegin(); p != points.rend(); ++p)
        block.replace(p->start, p->length, formatted(minimum + p->value * span));
    return !points.empty();
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3)
    {
        std::fprintf(stderr, "usage: %s DSP_TTL [LICENCE_URI]\n", argv[0]);
        return 2;
    }
    const std::string licence = argc == 3 ? argv[2] : "";
    for (const char c : licence)
        if (c == '>' || c == '<' || c == '"' || c == ' ' || c == '\\' || c < ' ')
        {
            std::fprintf(stderr, "not a URI: %s\n", argv[2]);
            return 2;
        }
    std::string text;
    {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in)
        {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 1;
        }
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }

    // Each parameter is one block of lines; blocks are separated by a blank line.
    std::string out;
    int changed = 0, decimals = 0, translated = 0;
    bool licensed = false;
    size_t from = 0;
    while (from < text.size())
    {
        auto end = text.find("\n\n", from);
        end = end == std::string::npos ? text.size() : end + 2;
        std::string block = text.substr(from, end - from);
        if (rescale(block))
            ++changed;
        if (block.find("a lv2:Parameter") != std::string::npos)
        {
            bool any = false;
            for (const char* key : { "lv2:default ", "lv2:minimum ", "lv2:maximum ", "rdf:value " })
                any = asDecimals(block, key) || any;
            decimals += any ? 1 : 0;
        }
        licensed = addLicence(block, licence) || licensed;
        translated += inSpanish(block) ? 1 : 0;
        out += block;
        from = end;
    }

    if (changed > 0 || decimals > 0 || licensed || translated > 0)
    {
        std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
        file << out;
        if (!file)
        {
            std::fprintf(stderr, "cannot write %s\n", argv[1]);
            return 1;
        }
    }
    std::printf("%s: scale points of %d choice parameters in their own units, the values of %d parameters "
                "written as decimals%s, labels of %d blocks in Spanish\n",
                argv[1], changed, decimals, licensed ? ", the licence added" : "", translated);
    return 0;
}
