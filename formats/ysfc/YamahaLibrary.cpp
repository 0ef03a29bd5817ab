#include "formats/ysfc/YamahaLibrary.h"

#include "formats/io/ByteOrder.h"
#include "formats/io/FileUtils.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <istream>

namespace sv::ysfc
{
namespace
{
/* Containers (header directory, blocks, chunks, length prefixes) are big-endian; the
   keybank records and the wave number at the end of an element block are little-endian. */

constexpr uint64_t kMaxBlockBytes = 64ull << 20;
constexpr size_t kHeaderBytes = 512;
constexpr size_t kMinHeaderBytes = 80;
constexpr uint32_t kMaxParts = 64;
constexpr uint32_t kMaxElements = 256;
constexpr uint32_t kMaxOperatorBlocks = 16;
constexpr size_t kKeybankBytes = 64;
// The performances kept may take at most this many bytes of memory per byte of the
// performance block, plus a fixed allowance: real libraries need well under half of it (an FM
// part's record is about twice its blocks in the file), while a file of near-empty fields
// cannot make the reader allocate many times its size. The first performance past the budget
// and all after it are left out like damaged ones.
constexpr uint64_t kModelBytesPerBlockByte = 4;
constexpr uint64_t kModelAllowanceBytes = 1u << 20;

/** Memory a performance takes (records and their texts). */
uint64_t modelBytes(const Performance& perf)
{
    uint64_t bytes = sizeof(Performance) + perf.name.capacity() + perf.fmParts.size() * sizeof(FmPart);
    for (const auto& part : perf.fmParts)
        bytes += part.name.capacity();
    for (const auto& part : perf.awmParts)
        bytes += sizeof(AwmPart) + part.name.capacity() + part.elements.size() * sizeof(AwmElement);
    return bytes;
}

using sv::io::be32;

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }

int toInt(uint64_t v) { return int(std::min<uint64_t>(v, INT_MAX)); }

bool hasId(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

/** A text field: the bytes up to the first NUL, trailing blanks removed. */
std::string text(const uint8_t* p, size_t n)
{
    size_t end = 0;
    while (end < n && p[end] != 0)
        ++end;
    while (end > 0 && p[end - 1] == ' ')
        --end;
    return std::string(reinterpret_cast<const char*>(p), end);
}

struct Bytes
{
    const uint8_t* data = nullptr;
    size_t size = 0;
};

/** Reads big-endian counts and length-prefixed fields from one chunk. Every length is
    compared with what remains, so nothing can reach past the chunk. */
struct Cursor
{
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    bool u32(uint32_t& v)
    {
        if (4 > size - pos)
            return false;
        v = be32(data + pos);
        pos += 4;
        return true;
    }

    bool field(Bytes& f)
    {
        uint32_t len = 0;
        if (!u32(len) || len > size - pos)
            return false;
        f = { data + pos, len };
        pos += len;
        return true;
    }
};

PartInfo readPartInfo(Bytes b)
{
    PartInfo info;
    if (b.size < 41)
        return info;
    const uint8_t* p = b.data;
    info.name = text(p, 21);
    info.on = p[24] != 0;
    info.keyboard = p[25] != 0;
    info.velLow = p[26];
    info.velHigh = p[27];
    info.noteLow = p[28];
    info.noteHigh = p[29];
    info.bendUp = int(p[30]) - 64;
    info.bendDown = int(p[31]) - 64;
    info.volume = p[34];
    info.pan = p[35];
    info.noteShift = int(p[40]) - 64;
    return info;
}

void readFmCommon(Bytes b, FmPart& part)
{
    if (b.size < 67)
        return;
    const uint8_t* p = b.data;
    part.algorithm = std::min(int(p[65]), 87);
    part.feedback = std::min(int(p[66]), 7);
    part.lfoWave = p[57];
    part.lfoSpeed = p[58];
    part.lfoDelay = p[60];
    part.lfoNoteSync = p[61];
    part.lfoPitchDepth = p[62];
    part.lfoAmpDepth = p[63];
}

FmOperator readOperator(Bytes b)
{
    FmOperator op;
    if (b.size < 33)
        return op;
    const uint8_t* p = b.data;
    op.keyOnReset = p[0] != 0;
    op.fixed = p[1] != 0;
    op.coarse = p[2];
    op.fine = p[3];
    op.detune = p[4];
    op.fixedNoteScale = p[5];
    op.setting6 = p[6];
    op.form = p[7];
    op.skirt = p[8];
    op.resonance = p[9];
    op.pegInitLevel = p[10];
    op.pegAttackLevel = p[11];
    op.pegAttackTime = p[12];
    op.pegDecayTime = p[13];
    op.holdTime = p[14];
    op.time1 = p[15];
    op.time2 = p[16];
    op.time3 = p[17];
    op.time4 = p[18];
    op.level1 = p[19];
    op.level2 = p[20];
    op.level3 = p[21];
    op.level4 = p[22];
    op.timeScaling = p[23];
    op.outputLevel = p[24];
    op.breakPoint = p[25];
    op.leftDepth = p[26];
    op.rightDepth = p[27];
    op.leftCurve = p[28] & 3;
    op.rightCurve = p[29] & 3;
    op.velocitySens = p[30];
    op.pitchModSens = p[31];
    op.ampModSens = p[32];
    return op;
}

AwmElement readElement(Bytes b)
{
    AwmElement e;
    if (b.size < 146)
        return e;
    const uint8_t* p = b.data;
    e.on = p[0] != 0;
    e.waveBank = p[1];
    e.wave = int(le16(p + b.size - 2));
    e.pan = p[6];
    e.noteLow = p[11];
    e.noteHigh = p[12];
    e.velLow = p[13];
    e.velHigh = p[14];
    e.level = p[40];
    e.levelVelSens = p[41];
    e.setting42 = p[42];
    e.ampAttackTime = p[44];
    e.ampDecay1Time = p[45];
    e.ampDecay2Time = p[46];
    e.ampReleaseTime = p[48];
    e.ampInitLevel = p[49];
    e.ampAttackLevel = p[50];
    e.ampDecay1Level = p[51];
    e.ampDecay2Level = p[52];
    e.ampTimeNoteScale = p[55];
    e.ampTimeNoteCentre = p[56];
    e.coarse = p[67];
    e.fine = p[68];
    e.pitchKeyFollow = p[71];
    e.pitchKeyCentre = p[72];
    e.filterType = p[91];
    e.cutoff = p[92];
    e.cutoffVelSens = p[93];
    e.resonance = p[94];
    e.hpfCutoff = p[96];
    e.distance = p[97];
    e.fegHoldTime = p[99];
    e.fegAttackTime = p[100];
    e.fegDecay1Time = p[101];
    e.fegDecay2Time = p[102];
    e.fegReleaseTime = p[103];
    e.fegInitLevel = p[104];
    e.fegAttackLevel = p[105];
    e.fegDecay1Level = p[106];
    e.fegDecay2Level = p[107];
    e.fegReleaseLevel = p[108];
    e.fegDepth = p[109];
    e.fegDepthVelSens = p[112];
    e.cutoffKeyFollow = p[124];
    e.lfoWave = p[132];
    e.lfoNoteSync = p[133];
    e.lfoDelay = p[134];
    e.lfoSpeed = p[135];
    e.lfoAmpDepth = p[136];
    e.lfoPitchDepth = p[137];
    e.lfoFilterDepth = p[138];
    e.lfoFade = p[139];
    return e;
}

Keybank readKeybank(const uint8_t* r)
{
    Keybank k;
    k.keyLow = r[0];
    k.keyHigh = r[1];
    k.velLow = r[2];
    k.velHigh = r[3];
    k.level = r[4];
    k.pan = r[5] & 0x7F;
    k.rootKey = r[8];
    k.coarse = r[9];
    k.fine = r[10];
    k.format = r[14];
    k.loopMode = r[15];
    k.sampleRate = toInt(le32(r + 36));
    k.word40 = int(le32(r + 40));
    k.loopStart = toInt(uint64_t(le32(r + 44)) * 16 + r[18]);
    k.loopEnd = toInt(le32(r + 48));
    k.sampleCount = toInt(le32(r + 60));
    return k;
}

/** One performance chunk; nothing when any field overruns or a count is out of range. */
std::optional<Performance> readPerformance(const uint8_t* data, size_t size)
{
    if (size < 4)
        return std::nullopt;
    Cursor c { data, size };
    Bytes a, skipped;
    if (!c.field(a) || a.size < 21)
        return std::nullopt;
    Performance perf;
    perf.name = text(a.data, 21);
    for (int i = 0; i < 4; ++i)
        if (!c.field(skipped))
            return std::nullopt;
    uint32_t partCount = 0;
    if (!c.u32(partCount) || partCount > kMaxParts)
        return std::nullopt;
    std::array<Bytes, kMaxParts> commons;
    for (uint32_t i = 0; i < partCount; ++i)
        if (!c.field(commons[i]))
            return std::nullopt;
    for (int i = 0; i < 2; ++i)
        if (!c.field(skipped))
            return std::nullopt;

    for (uint32_t i = 0; i < partCount; ++i)
    {
        uint32_t kind = 0;
        if (!c.u32(kind))
            return std::nullopt;
        const PartInfo info = readPartInfo(commons[i]);
        if (kind == 2)
        {
            uint32_t opCount = 0;
            Bytes common;
            if (!c.u32(opCount) || opCount > kMaxOperatorBlocks || !c.field(common))
                return std::nullopt;
            FmPart part;
            static_cast<PartInfo&>(part) = info;
            readFmCommon(common, part);
            for (uint32_t j = 0; j < opCount; ++j)
            {
                Bytes block;
                if (!c.field(block))
                    return std::nullopt;
                if (j < part.ops.size())
                    part.ops[j] = readOperator(block);
            }
            perf.fmParts.push_back(std::move(part));
        }
        else if (kind == 0 || kind == 1)
        {
            uint32_t elementCount = 0;
            if (!c.u32(elementCount) || elementCount > kMaxElements)
                return std::nullopt;
            AwmPart part;
            static_cast<PartInfo&>(part) = info;
            for (uint32_t j = 0; j < elementCount; ++j)
            {
                Bytes block;
                if (!c.field(block))
                    return std::nullopt;
                // An element that is off never sounds (a short block is off too): it is not
                // kept, so an empty field costs no memory.
                if (kind == 0 && block.size >= 146 && block.data[0] != 0)
                    part.elements.push_back(readElement(block));
            }
            const bool sounding = info.on && info.volume > 0;
            if (kind == 0 && sounding)
                perf.awmParts.push_back(std::move(part));
            else if (kind == 1 && sounding)
                ++perf.drumParts;
        }
        else
        {
            return std::nullopt;
        }
    }
    return perf;
}

/** Walks the "Data" chunks of a block's content from byte 4, stopping at the first other
    id, at a chunk that would pass the end, or when no chunk header fits any more. */
template <typename Visit>
void forEachDataChunk(const std::vector<uint8_t>& content, Visit visit)
{
    if (content.size() < 12)
        return;
    size_t pos = 4;
    while (content.size() - pos >= 8 && hasId(&content[pos], "Data"))
    {
        const uint32_t len = be32(&content[pos + 4]);
        if (len > content.size() - pos - 8)
            break;
        visit(content.data() + pos + 8, size_t(len));
        pos += 8 + size_t(len);
    }
}

/** Reads exactly n bytes at an absolute offset. */
bool readAt(std::istream& in, uint64_t offset, void* dst, size_t n)
{
    in.clear();
    if (offset > uint64_t(std::numeric_limits<std::streamoff>::max()))
        return false;
    in.seekg(std::streamoff(offset));
    if (!in)
        return false;
    in.read(static_cast<char*>(dst), std::streamsize(n));
    const bool ok = size_t(in.gcount()) == n;
    in.clear();
    return ok;
}

enum class BlockResult { ok, unreadable, tooLarge, incomplete };

/** Reads a block's 8-byte header and its whole content. The size is checked against the
    limit and the file before anything is allocated. */
BlockResult readBlock(std::istream& in, uint64_t offset, uint64_t fileSize, uint8_t id[4],
                      std::vector<uint8_t>& content)
{
    uint8_t head[8];
    if (!readAt(in, offset, head, sizeof head))
        return BlockResult::unreadable;
    std::memcpy(id, head, 4);
    const uint64_t size = be32(head + 4);
    if (size > kMaxBlockBytes)
        return BlockResult::tooLarge;
    if (size > fileSize - (offset + 8)) // the header read proves offset + 8 <= fileSize
        return BlockResult::incomplete;
    content.assign(size_t(size), 0);
    if (size > 0 && !readAt(in, offset + 8, content.data(), content.size()))
        return BlockResult::incomplete;
    return BlockResult::ok;
}

std::vector<std::string> readWaveNames(const std::vector<uint8_t>& content)
{
    std::vector<std::string> names;
    size_t pos = 0;
    while (content.size() - pos >= 8)
    {
        if (!hasId(&content[pos], "Entr"))
        {
            ++pos;
            continue;
        }
        const size_t len = std::min<size_t>(be32(&content[pos + 4]), content.size() - pos - 8);
        const char* data = reinterpret_cast<const char*>(&content[pos + 8]);
        const char* colon = static_cast<const char*>(std::memchr(data, ':', len));
        names.push_back(colon != nullptr ? std::string(colon + 1, data + len) : std::string());
        pos += 8 + len;
    }
    return names;
}

std::vector<Waveform> readWaveforms(const std::vector<uint8_t>& content, const std::vector<std::string>& names)
{
    std::vector<Waveform> waves;
    forEachDataChunk(content, [&](const uint8_t* data, size_t len) {
        Waveform w;
        if (waves.size() < names.size())
            w.name = names[waves.size()];
        if (len >= 2)
        {
            const size_t count = le16(data);
            for (size_t j = 0; j < count; ++j)
            {
                const size_t at = 4 + kKeybankBytes * j;
                if (at > len || kKeybankBytes > len - at)
                    break;
                w.keybanks.push_back(readKeybank(data + at));
            }
        }
        waves.push_back(std::move(w));
    });
    return waves;
}

/** Finds where each keybank's samples lie in the sample-data block. A keybank's count is
    lowered to what its own sample block holds (half its length), never to what happens to
    follow in the file: in a cut file the samples past the end are simply not there, and the
    wave loader leaves such a keybank silent. Loop points stay as the records hold them; the
    engine decides whether a loop fits. A waveform whose chunk cannot be read, or lists a
    different number of sample blocks than it has keybanks, loses its keybanks; so do all
    waveforms after a chunk that cannot be read, since their samples cannot be placed either. */
void placeSamples(std::istream& in, uint64_t dwimOffset, std::vector<Waveform>& waves)
{
    uint64_t pos = dwimOffset + 12;
    size_t w = 0;
    for (; w < waves.size(); ++w)
    {
        uint8_t head[12];
        if (!readAt(in, pos, head, sizeof head) || !hasId(head, "Data"))
            break;
        const uint32_t size = be32(head + 4);
        const uint32_t count = be32(head + 8);
        if (size < 4)
            break;
        auto& banks = waves[w].keybanks;
        if (count == banks.size())
        {
            uint64_t at = pos + 12;
            bool failed = false;
            for (auto& bank : banks)
            {
                uint8_t lenBytes[4];
                if (!readAt(in, at, lenBytes, 4))
                {
                    failed = true;
                    break;
                }
                const uint32_t len = be32(lenBytes);
                at += 4;
                bank.dataOffset = at;
                bank.sampleCount = std::min(bank.sampleCount, toInt(len / 2));
                at += len;
            }
            if (failed)
                break;
        }
        else
        {
            banks.clear();
        }
        pos += 12 + uint64_t(size) - 4;
    }
    for (; w < waves.size(); ++w)
        waves[w].keybanks.clear();
}
} // namespace

bool elementPlayable(const AwmElement& element, const Library& library)
{
    if (element.waveBank != 1 || element.wave < 1 || size_t(element.wave) > library.waveforms.size())
        return false;
    const auto& banks = library.waveforms[size_t(element.wave) - 1].keybanks;
    if (banks.empty())
        return false;
    return std::all_of(banks.begin(), banks.end(), [](const Keybank& k) { return k.format == 0 || k.format == 5; });
}

std::optional<Library> readLibrary(std::istream& in, const std::string& path, std::string& error)
{
    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (!in || end < 0)
    {
        error = "No se puede abrir el archivo.";
        return std::nullopt;
    }
    const uint64_t fileSize = uint64_t(end);

    std::array<uint8_t, kHeaderBytes> header {};
    in.seekg(0);
    in.read(reinterpret_cast<char*>(header.data()), std::streamsize(header.size()));
    const size_t headerBytes = size_t(in.gcount());
    in.clear();
    if (headerBytes < kMinHeaderBytes || std::memcmp(header.data(), "YAMAHA-YSFC", 11) != 0)
    {
        error = "No es una librería FM compatible (.X7L, .X8L).";
        return std::nullopt;
    }

    Library lib;
    lib.version = text(header.data() + 16, 16);
    if (lib.version.rfind("4.", 0) != 0 && lib.version.rfind("5.", 0) != 0)
    {
        error = "Versión YSFC " + lib.version + " no soportada.";
        return std::nullopt;
    }

    uint64_t dpfm = 0, dwfm = 0, ewfm = 0, dwim = 0;
    for (size_t at = 64; at + 8 <= kHeaderBytes; at += 8)
    {
        const uint8_t* entry = header.data() + at;
        const uint64_t offset = be32(entry + 4);
        if (hasId(entry, "DPFM"))
            dpfm = offset;
        else if (hasId(entry, "DWFM"))
            dwfm = offset;
        else if (hasId(entry, "EWFM"))
            ewfm = offset;
        else if (hasId(entry, "DWIM"))
            dwim = offset;
    }
    lib.path = path;

    if (dpfm == 0)
    {
        error = "La librería no tiene performances.";
        return std::nullopt;
    }
    std::vector<uint8_t> content;
    uint8_t id[4] = {};
    switch (readBlock(in, dpfm, fileSize, id, content))
    {
        case BlockResult::unreadable:
            error = "Bloque de performances dañado.";
            return std::nullopt;
        case BlockResult::tooLarge:
            error = hasId(id, "DPFM") ? "Bloque de performances demasiado grande." : "Bloque de performances dañado.";
            return std::nullopt;
        case BlockResult::incomplete:
            error = hasId(id, "DPFM") ? "Archivo incompleto." : "Bloque de performances dañado.";
            return std::nullopt;
        case BlockResult::ok:
            if (!hasId(id, "DPFM"))
            {
                error = "Bloque de performances dañado.";
                return std::nullopt;
            }
            break;
    }
    const uint64_t budget = kModelAllowanceBytes + kModelBytesPerBlockByte * content.size();
    uint64_t used = 0;
    bool full = false; // once one performance does not fit, the rest is not even parsed
    forEachDataChunk(content, [&](const uint8_t* data, size_t len) {
        if (full)
            return;
        auto perf = readPerformance(data, len);
        if (!perf)
            return;
        perf->fmParts.shrink_to_fit();
        perf->awmParts.shrink_to_fit();
        for (auto& part : perf->awmParts)
            part.elements.shrink_to_fit();
        const uint64_t bytes = modelBytes(*perf);
        if (bytes > budget - std::min(used, budget))
        {
            full = true;
            return;
        }
        used += bytes;
        lib.performances.push_back(std::move(*perf));
    });
    lib.performances.shrink_to_fit();
    content = {};

    if (dwfm != 0 && dwim != 0)
    {
        std::vector<std::string> names;
        if (ewfm != 0 && readBlock(in, ewfm, fileSize, id, content) == BlockResult::ok)
            names = readWaveNames(content);
        if (readBlock(in, dwfm, fileSize, id, content) == BlockResult::ok)
        {
            lib.waveforms = readWaveforms(content, names);
            placeSamples(in, dwim, lib.waveforms);
        }
    }

    if (lib.performances.empty())
    {
        error = "No se pudo leer ninguna performance.";
        return std::nullopt;
    }
    for (auto& perf : lib.performances)
        for (const auto& part : perf.awmParts)
            for (const auto& element : part.elements)
                if (element.on && !elementPlayable(element, lib))
                    ++perf.missingElements;
    return lib;
}

std::optional<Library> readLibrary(const std::string& path, std::string& error)
{
    // Only a regular file opens, without waiting: a FIFO or a device answers at once.
    const sv::io::RegularFile file(sv::io::pathFromUtf8(path));
    if (!file.isOpen())
    {
        error = "No se puede abrir el archivo.";
        return std::nullopt;
    }
    sv::io::RegularFileBuffer buffer(file);
    std::istream in(&buffer);
    return readLibrary(in, path, error);
}
} // namespace sv::ysfc
