#pragma once

#include "editor/SectionMenus.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace sv::test
{
using Entry = PianoLibrary::Entry;

inline juce::String utf8(const char* text)
{
    return juce::String::fromUTF8(text);
}

inline Entry entry(const char* path, const char* name, const char* group = "", const char* detail = "",
                   juce::int64 size = 0)
{
    Entry e;
    e.path = utf8(path);
    e.name = utf8(name);
    e.group = utf8(group);
    e.detail = utf8(detail);
    e.size = size;
    return e;
}

/** One line per item, sub-menus indented below their title:
    "<id> <text>" for items, "# <text>" for section headers, "> <text>" for sub-menus, "---" for
    separators; " [x]" when ticked, " (off)" when disabled. */
inline std::string dump(const juce::PopupMenu& menu, int depth = 0)
{
    std::string out;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
    {
        const auto& item = it.getItem();
        juce::String line = juce::String::repeatedString("  ", depth);
        if (item.isSeparator)
            line << "---";
        else if (item.isSectionHeader)
            line << "# " << item.text;
        else if (item.subMenu != nullptr)
            line << "> " << item.text;
        else
            line << item.itemID << " " << item.text;
        if (item.isTicked)
            line << " [x]";
        if (! item.isEnabled)
            line << " (off)";
        out += line.toStdString() + "\n";
        if (item.subMenu != nullptr)
            out += dump(*item.subMenu, depth + 1);
    }
    return out;
}

/** The ids of every enabled item, sub-menus included, in menu order. */
inline std::vector<int> enabledIds(const juce::PopupMenu& menu)
{
    std::vector<int> ids;
    for (juce::PopupMenu::MenuItemIterator it(menu, true); it.next();)
    {
        const auto& item = it.getItem();
        if (item.isEnabled && ! item.isSeparator && ! item.isSectionHeader && item.subMenu == nullptr)
            ids.push_back(item.itemID);
    }
    return ids;
}

/** Every enabled item has its own id. */
inline bool idsAreUnique(const std::vector<int>& ids)
{
    return std::set<int>(ids.begin(), ids.end()).size() == ids.size();
}
} // namespace sv::test
