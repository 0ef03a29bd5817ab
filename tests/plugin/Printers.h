#pragma once

#include <juce_core/juce_core.h>

#include <ostream>

namespace juce
{
/** Lets test failures show string lists as text. */
inline void PrintTo(const StringArray& strings, std::ostream* out)
{
    *out << "{";
    for (int i = 0; i < strings.size(); ++i)
        *out << (i == 0 ? "\"" : ", \"") << strings[i].toStdString() << "\"";
    *out << "}";
}
} // namespace juce
