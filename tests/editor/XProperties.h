/*
 * Loads the X11 client library at run time and opens a display connection of its own, so that
 * tests can read window properties, list the top-level windows and copy the screen's pixels. The
 * constructor looks up each function pointer by name with dlsym and then opens the display. read,
 * topLevelWindows and screen all go through that one connection, and the destructor closes it.
 * When the library cannot be loaded, the constructor returns early and leaves every pointer and
 * the display null.
 */
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sv::test
{
/** The few Xlib calls window tests need to read what the X server holds, from the library
    JUCE loads too, on a connection of the test's own. */
struct Xlib
{
    Xlib()
    {
        // RTLD_NOW resolves every symbol at load, and RTLD_LOCAL keeps them out of the global
        // symbol namespace; only the handle gives access to them.
        library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return;
        openDisplay = reinterpret_cast<decltype(openDisplay)>(dlsym(library, "XOpenDisplay"));
        closeDisplay = reinterpret_cast<decltype(closeDisplay)>(dlsym(library, "XCloseDisplay"));
        internAtom = reinterpret_cast<decltype(internAtom)>(dlsym(library, "XInternAtom"));
        atomName = reinterpret_cast<decltype(atomName)>(dlsym(library, "XGetAtomName"));
        getProperty = reinterpret_cast<decltype(getProperty)>(dlsym(library, "XGetWindowProperty"));
        xFree = reinterpret_cast<decltype(xFree)>(dlsym(library, "XFree"));
        queryTree = reinterpret_cast<decltype(queryTree)>(dlsym(library, "XQueryTree"));
        defaultRoot = reinterpret_cast<decltype(defaultRoot)>(dlsym(library, "XDefaultRootWindow"));
        getGeometry = reinterpret_cast<decltype(getGeometry)>(dlsym(library, "XGetGeometry"));
        getImage = reinterpret_cast<decltype(getImage)>(dlsym(library, "XGetImage"));
        getPixel = reinterpret_cast<decltype(getPixel)>(dlsym(library, "XGetPixel"));
        destroyImage = reinterpret_cast<decltype(destroyImage)>(dlsym(library, "XDestroyImage"));
        // A null name makes XOpenDisplay use the DISPLAY environment variable; display stays null
        // when no server answers.
        if (openDisplay != nullptr)
            display = openDisplay(nullptr);
    }
    ~Xlib()
    {
        // Only the display is closed: the library handle is never passed to dlclose, so libX11
        // stays loaded until the process ends.
        if (display != nullptr)
            closeDisplay(display);
    }

    // type is empty when the window has no such property, and bytes is empty unless the property's
    // format is 8 bits.
    struct Property
    {
        std::string type, bytes;
    };

    /** The window's property `name`: its type's name and its 8-bit contents. */
    Property read(unsigned long window, const char* name) const
    {
        Property result;
        unsigned long type = 0, items = 0, remaining = 0;
        int format = 0;
        unsigned char* data = nullptr;
        // The last argument 0 is only_if_exists = False, so an atom the server lacks is created
        // rather than returned as 0.
        const auto atom = internAtom(display, name, 0);
        // Offset 0 and length 4096 (in four-byte units), delete False and any type; a return of 0
        // is Success, and any other value leaves result empty.
        if (getProperty(display, window, atom, 0, 4096, 0, 0 /* AnyPropertyType */, &type, &format, &items,
                        &remaining, &data) == 0)
        {
            // A returned type of 0 (None) means the window has no property of that name, so no
            // atom name is fetched.
            if (type != 0)
                if (char* typeName = atomName(display, type))
                {
                    result.type = typeName;
                    xFree(typeName);
                }
            if (data != nullptr)
            {
                // With format 8, items is the count of bytes; data from other formats is dropped
                // but still freed.
                if (format == 8)
                    result.bytes.assign(reinterpret_cast<const char*>(data), items);
                xFree(data);
            }
        }
        return result;
    }

    /** The top-level windows of the screen (the root's children). */
    std::vector<unsigned long> topLevelWindows() const
    {
        std::vector<unsigned long> result;
        if (queryTree == nullptr || defaultRoot == nullptr)
            return result;
        // root and parent are required outputs of XQueryTree; only children and count are kept.
        unsigned long root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        // XQueryTree returns nonzero on success; a childless root can give a null list with count
        // 0, which leaves result empty.
        if (queryTree(display, defaultRoot(display), &root, &parent, &children, &count) != 0 && children != nullptr)
        {
            result.assign(children, children + count);
            xFree(children);
        }
        return result;
    }

    /** What the screen shows, other programs' windows included: one 0xRRGGBB word per pixel,
        row by row (a 24-bit TrueColor screen, as the tests' X server has). Empty when the
        picture cannot be taken. */
    struct Picture
    {
        int width = 0, height = 0;
        std::vector<uint32_t> rgb;
    };

    // Takes the root's size and depth, grabs the whole root as one image, then copies it pixel by
    // pixel in row order. Each failure returns a Picture with zero size and no pixels.
    Picture screen() const
    {
        Picture picture;
        if (getGeometry == nullptr || getImage == nullptr || getPixel == nullptr || destroyImage == nullptr)
            return picture;
        const auto root = defaultRoot(display);
        unsigned long rootAgain = 0;
        int x = 0, y = 0;
        unsigned int width = 0, height = 0, border = 0, depth = 0;
        // Only a depth of 24 is accepted, so the 0xffffff mask below gives whole pixel values.
        if (getGeometry(display, root, &rootAgain, &x, &y, &width, &height, &border, &depth) == 0 || depth != 24)
            return picture;
        // ~0ul is AllPlanes and 2 is ZPixmap, giving one packed pixel per position.
        void* image = getImage(display, root, 0, 0, width, height, ~0ul /* AllPlanes */, 2 /* ZPixmap */);
        if (image == nullptr)
            return picture;
        picture.width = static_cast<int>(width);
        picture.height = static_cast<int>(height);
        picture.rgb.reserve(static_cast<size_t>(width) * height);
        for (int row = 0; row < picture.height; ++row)
            for (int column = 0; column < picture.width; ++column)
                picture.rgb.push_back(static_cast<uint32_t>(getPixel(image, column, row) & 0xffffffu));
        destroyImage(image);
        return picture;
    }

    // Xlib's Display* is held as void*, and Window and Atom values as unsigned long, so the file
    // needs no X11 headers. Each pointer stays null until dlsym finds its symbol.
    void* library = nullptr;
    void* display = nullptr;
    void* (*openDisplay)(const char*) = nullptr;
    int (*closeDisplay)(void*) = nullptr;
    unsigned long (*internAtom)(void*, const char*, int) = nullptr;
    char* (*atomName)(void*, unsigned long) = nullptr;
    int (*getProperty)(void*, unsigned long, unsigned long, long, long, int, unsigned long, unsigned long*, int*,
                       unsigned long*, unsigned long*, unsigned char**) = nullptr;
    int (*xFree)(void*) = nullptr;
    int (*queryTree)(void*, unsigned long, unsigned long*, unsigned long*, unsigned long**, unsigned int*) = nullptr;
    unsigned long (*defaultRoot)(void*) = nullptr;
    int (*getGeometry)(void*, unsigned long, unsigned long*, int*, int*, unsigned int*, unsigned int*, unsigned int*,
                       unsigned int*) = nullptr;
    void* (*getImage)(void*, unsigned long, int, int, unsigned int, unsigned int, unsigned long, int) = nullptr;
    unsigned long (*getPixel)(void*, int, int) = nullptr;
    int (*destroyImage)(void*) = nullptr;
};
} // namespace sv::test
