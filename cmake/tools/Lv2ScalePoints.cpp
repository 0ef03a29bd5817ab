// A post-build step for the LV2 bundle's dsp.ttl. JUCE 7.0.5 writes a choice parameter's range
// in its own units (a three-way choice: 0 to 2) but its scale points normalised (0, 0.5, 1),
// so a host that offers the points as a menu sends values the plug-in reads as other choices.
// This rewrites each such point in the parameter's units: minimum + point × (maximum − minimum).
// Parameters whose range spans 1 (switches) are left as they are, and so is a file already
// rewritten (its points exceed 1), so running it twice changes nothing.
//
// usage: sv_lv2_scale_points DSP_TTL

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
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
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s DSP_TTL\n", argv[0]);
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
    int changed = 0;
    size_t from = 0;
    while (from < text.size())
    {
        auto end = text.find("\n\n", from);
        end = end == std::string::npos ? text.size() : end + 2;
        std::string block = text.substr(from, end - from);
        if (rescale(block))
            ++changed;
        out += block;
        from = end;
    }

    if (changed > 0)
    {
        std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
        file << out;
        if (!file)
        {
            std::fprintf(stderr, "cannot write %s\n", argv[1]);
            return 1;
        }
    }
    std::printf("%s: scale points of %d choice parameters in their own units\n", argv[1], changed);
    return 0;
}
