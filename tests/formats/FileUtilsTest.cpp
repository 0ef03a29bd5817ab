/*
 * Exercises the file helpers: making paths from UTF-8, renaming over a target or failing without
 * loss, and RegularFile, which refuses anything but a regular file and reads sequentially, at an
 * offset, or whole within a limit. It also covers how write errors and unwritable folders become
 * text for the user. Each test works in its own TempDir and checks results by reading files back
 * or listing the folder.
 */
#include "formats/io/FileUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <utility>

#include <sys/stat.h>

namespace
{
namespace fs = std::filesystem;

struct TempDir
{
    fs::path path;
    TempDir()
    {
        // The random seed and the test name together keep folders apart between tests; removing
        // the folder first clears anything left by an earlier run with the same seed.
        path = fs::temp_directory_path() / ("sv-io-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed())
                                            + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

void writeText(const fs::path& p, const std::string& text)
{
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next line reads or renames it.
    std::ofstream(p, std::ios::binary) << text;
}

std::string readText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    // Reads to end of file; a file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}
} // namespace

TEST(FileUtils, PathFromUtf8KeepsTheBytes)
{
    const std::string name = "/tmp/Pianos/Gran Cola \xC3\xA1\xC3\xB1.npno";
    // native() is compared byte for byte, so the UTF-8 name must pass through unconverted.
    EXPECT_EQ(sv::io::pathFromUtf8(name).native(), name);
}

TEST(FileUtils, RenameReplacesTheTarget)
{
    TempDir dir;
    writeText(dir.path / "a.part", "new");
    writeText(dir.path / "a", "old");
    // renameFile returns 0 on success and -1 on failure; here the existing "a" is overwritten and
    // "a.part" is gone.
    EXPECT_EQ(sv::io::renameFile(dir.path / "a.part", dir.path / "a"), 0);
    EXPECT_EQ(readText(dir.path / "a"), "new");
    EXPECT_FALSE(fs::exists(dir.path / "a.part"));
}

TEST(FileUtils, RenameIntoMissingFolderFailsAndKeepsSource)
{
    TempDir dir;
    writeText(dir.path / "a.part", "data");
    EXPECT_EQ(sv::io::renameFile(dir.path / "a.part", dir.path / "missing" / "a"), -1);
    EXPECT_EQ(readText(dir.path / "a.part"), "data");
}

TEST(FileUtils, RegularFileReadsOnlyRegularFilesAndNeverWaits)
{
    TempDir dir;
    const auto regular = dir.path / "datos.bin";
    writeText(regular, "abcdef");
    const auto pipe = dir.path / "tubo.nsmp4";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    sv::io::RegularFile file(regular);
    ASSERT_TRUE(file.isOpen());
    EXPECT_EQ(file.size(), 6u);
    char bytes[8] = {};
    // Sequential reads advance a position: 4 bytes, then the 2 left although 8 were asked for,
    // then 0 at the end.
    EXPECT_EQ(file.read(bytes, 4), 4u);
    EXPECT_EQ(std::string(bytes, 4), "abcd");
    EXPECT_EQ(file.read(bytes, 8), 2u) << "the rest, then the end";
    EXPECT_EQ(file.read(bytes, 8), 0u);

    // A FIFO with no writer would block an ordinary open; a directory, a device and a missing
    // path are no files to read either.
    for (const fs::path& other : { pipe, dir.path, fs::path("/dev/zero"), dir.path / "falta.bin" })
    {
        SCOPED_TRACE(other.string());
        sv::io::RegularFile refused(other);
        EXPECT_FALSE(refused.isOpen());
        EXPECT_EQ(refused.size(), 0u);
        EXPECT_EQ(refused.read(bytes, 8), 0u);
    }
}

TEST(FileUtils, RegularFileReadsAtAnOffsetAndWholeWithinALimit)
{
    TempDir dir;
    const auto regular = dir.path / "datos.bin";
    writeText(regular, "abcdef");
    sv::io::RegularFile file(regular);
    ASSERT_TRUE(file.isOpen());
    char bytes[8] = {};
    // readAt(offset, buffer, count) returns the bytes read: offset 2 gives "cde", offset 4 gives
    // the last 2, and offset 6 (the size) or the largest uint64_t gives 0.
    EXPECT_EQ(file.readAt(2, bytes, 3), 3u);
    EXPECT_EQ(std::string(bytes, 3), "cde");
    EXPECT_EQ(file.readAt(4, bytes, 8), 2u) << "only what the file holds";
    EXPECT_EQ(file.readAt(6, bytes, 8), 0u);
    EXPECT_EQ(file.readAt(~uint64_t(0), bytes, 8), 0u);
    // A short read tells the end of the file (no error) from a failed read.
    int systemError = -1;
    EXPECT_EQ(file.readAt(4, bytes, 8, &systemError), 2u);
    EXPECT_EQ(systemError, 0);
    systemError = -1;
    // A full read also sets systemError to 0.
    EXPECT_EQ(file.readAt(0, bytes, 3, &systemError), 3u);
    EXPECT_EQ(systemError, 0);
    EXPECT_EQ(file.read(bytes, 2), 2u) << "readAt leaves the position alone";
    EXPECT_EQ(std::string(bytes, 2), "ab");

    // readWhole(limit) returns the contents when the file fits the limit; with a limit of 5, the
    // 6-byte file is refused.
    EXPECT_EQ(file.readWhole(6), (std::vector<unsigned char> { 'a', 'b', 'c', 'd', 'e', 'f' }));
    EXPECT_FALSE(file.readWhole(5));
    // A file that grew after it was opened is more than its limit allows.
    writeText(regular, "abcdefgh");
    // size() was 6 when the file was opened, but readWhole sees the 8 bytes now there and refuses
    // them.
    EXPECT_FALSE(file.readWhole(6));

    sv::io::RegularFile missing(dir.path / "falta.bin");
    EXPECT_EQ(missing.readAt(0, bytes, 8, &systemError), 0u);
    // An unopened file reports EBADF, unlike a short read at the end of a file, which reports 0.
    EXPECT_EQ(systemError, EBADF);
    // A file that was never opened gives an empty result, which is not the refusal an over-limit
    // file gets.
    EXPECT_EQ(missing.readWhole(8), std::vector<unsigned char> {}) << "nothing to read";
}

TEST(FileUtils, SaveFailureNamesTheCausesAUserCanActOn)
{
    const std::string full = ": no cabe en el disco (est\xc3\xa1 lleno o no admite un archivo tan grande).";
    // The three no-room errors share one text and the two permission errors share another. Errors
    // 0 and ENOENT have no cause, so the save text is just the base sentence with the file name.
    const std::pair<int, std::string> cases[] = {
        { ENOSPC, full },
        { EFBIG, full },
        { EDQUOT, full },
        { EACCES, ": no hay permiso para escribir en esa carpeta." },
        { EPERM, ": no hay permiso para escribir en esa carpeta." },
        { EROFS, ": el disco es de solo lectura." },
        { EIO, ": el disco dio un error al escribir." },
        { 0, "" },
        { ENOENT, "" },
    };
    for (const auto& [number, cause] : cases)
    {
        SCOPED_TRACE(number);
        EXPECT_EQ(sv::io::writeFailureCause(number), cause);
        EXPECT_EQ(sv::io::saveFailureText("Piano.psnd", number), "No se pudo guardar Piano.psnd" + cause);
    }
}

TEST(FileUtils, AFolderIsCheckedForWritingWithoutLeavingAnythingBehind)
{
    TempDir dir;
    writeText(dir.path / "archivo", "x");
    // A folder that exists, or one not yet made inside a writable folder, has no problem. A path
    // that is, or runs through, a regular file is not a folder, and /proc/sys refuses writing
    // whoever asks.
    const std::pair<fs::path, std::string> cases[] = {
        { dir.path, "" },
        { dir.path / "Nueva" / "Muestras", "" }, // made later, in a folder that takes files
        { dir.path / "archivo", ": no es una carpeta." },
        { dir.path / "archivo" / "Muestras", ": no es una carpeta." },
        // A folder of the system that takes no files, whoever asks.
        { "/proc/sys", ": no hay permiso para escribir en esa carpeta." },
        { "/proc/sys/Muestras", ": no hay permiso para escribir en esa carpeta." },
    };
    for (const auto& [folder, problem] : cases)
    {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(sv::io::folderWriteProblem(folder), problem);
    }
    // Only the file put there by the test; nothing made, not even the missing folders.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path))
        ++entries;
    // The one entry is "archivo": checking the missing "Nueva/Muestras" made nothing and left no
    // probe file behind.
    EXPECT_EQ(entries, 1);
}
