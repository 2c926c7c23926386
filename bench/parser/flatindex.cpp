/*
 * Walks the boxes of a fragmented MP4 and appends one flat record per trun sample. Track defaults
 * gathered from trex boxes under moov must come before the moof boxes that use them; within a
 * traf, tfhd picks the defaults, tfdt sets the clock, and each trun turns both into frames. One
 * walker handles every level of nesting in memory, and a false from a reader stops the whole walk.
 * The memory and file entry points share the per-box code but differ in how they fetch bytes and
 * treat a bad top-level size.
 */
#include "flatindex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vexo {
namespace bench {
namespace {

inline uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
inline uint64_t Be64(const uint8_t* p) {
    return static_cast<uint64_t>(Be32(p)) << 32 | Be32(p + 4);
}
constexpr uint32_t Fourcc(const char (&s)[5]) {
    return static_cast<uint32_t>(s[0]) << 24 | s[1] << 16 | s[2] << 8 | s[3];
}

struct Box {
    uint32_t type;
    uint64_t start, body, end;
};

// Calls visit(box) for each child box of [begin, end); false on a malformed header.
template <typename Visit>
bool ForEachBox(const uint8_t* data, uint64_t begin, uint64_t end, Visit visit) {
    // An accepted box ends at or before end, so pos cannot pass it and the unsigned subtraction
    // cannot wrap. Fewer than 8 leftover bytes are ignored, not treated as an error.
    for (uint64_t pos = begin; end - pos >= 8;) {
        uint64_t size = Be32(data + pos), header = 8;
        if (size == 1) {
            if (end - pos < 16) return false;
            size = Be64(data + pos + 8);
            header = 16;
        }
        // The size counts the header too, so a smaller one, including 0, fails; this also
        // guarantees that pos advances by at least 8.
        if (size < header || size > end - pos) return false;
        if (!visit(Box{Be32(data + pos + 4), pos, pos + header, pos + size})) return false;
        pos += size;
    }
    return true;
}

struct TrackDefaults {
    uint32_t trackId = 0, duration = 0, size = 0, flags = 0;
};

struct FragmentState {
    const std::vector<TrackDefaults>* trexs;
    TrackDefaults track;
    uint64_t decodeTime = 0;
};

bool ReadTrex(const uint8_t* data, const Box& box, std::vector<TrackDefaults>& trexs) {
    if (box.end - box.body < 24) return false;
    const uint8_t* p = data + box.body + 4;
    trexs.push_back({Be32(p), Be32(p + 8), Be32(p + 12), Be32(p + 16)});
    return true;
}

bool ReadTfhd(const uint8_t* data, const Box& box, FragmentState& s) {
    if (box.end - box.body < 8) return false;
    uint32_t flags = Be32(data + box.body) & 0xFFFFFF;
    uint32_t trackId = Be32(data + box.body + 4);
    // A track without a trex keeps its id and zero defaults. The whole struct is replaced, so
    // nothing set by an earlier tfhd carries over.
    s.track = TrackDefaults{trackId};
    for (const TrackDefaults& t : *s.trexs)
        if (t.trackId == trackId) s.track = t;
    uint64_t pos = box.body + 8;
    // Optional fields lie in the order of their flag bits, so even the two whose values are unused
    // must move pos. Flags 0x28, for example, put the duration at body + 8 and the sample flags at
    // body + 12.
    const uint32_t fields[] = {0x1, 0x2, 0x8, 0x10, 0x20};
    for (uint32_t field : fields) {
        if (!(flags & field)) continue;
        uint64_t width = field == 0x1 ? 8 : 4;
        if (box.end - pos < width) return false;
        if (field == 0x8) s.track.duration = Be32(data + pos);
        if (field == 0x10) s.track.size = Be32(data + pos);
        if (field == 0x20) s.track.flags = Be32(data + pos);
        pos += width;
    }
    return true;
}

bool ReadTfdt(const uint8_t* data, const Box& box, FragmentState& s) {
    bool wide = data[box.body] == 1;
    if (box.end - box.body < (wide ? 12u : 8u)) return false;
    s.decodeTime = wide ? Be64(data + box.body + 4) : Be32(data + box.body + 4);
    return true;
}

bool ReadTrun(const uint8_t* data, const Box& box, uint64_t moofStart, FragmentState& s,
              std::vector<FlatFrame>& out) {
    if (box.end - box.body < 12) return false;
    uint32_t flags = Be32(data + box.body) & 0xFFFFFF;
    uint32_t count = Be32(data + box.body + 4);
    uint64_t offset = moofStart + Be32(data + box.body + 8);
    uint64_t pos = box.body + 12;
    uint32_t firstFlags = s.track.flags;
    if (flags & 0x4) {
        if (box.end - pos < 4) return false;
        firstFlags = Be32(data + pos);
        pos += 4;
    }
    // A sample record holds 4 bytes for each of these flags that is set: 0x300 gives 8, so 80
    // bytes left allow at most 10 samples.
    uint64_t record = 4 * (!!(flags & 0x100) + !!(flags & 0x200) + !!(flags & 0x400) + !!(flags & 0x800));
    if (record && (box.end - pos) / record < count) return false;
    uint64_t dts = s.decodeTime;
    for (uint32_t i = 0; i < count; ++i) {
        FlatFrame f{offset,           static_cast<int64_t>(dts),           s.track.size,   0,
                    s.track.duration, i == 0 ? firstFlags : s.track.flags, s.track.trackId};
        const uint8_t* p = data + pos;
        auto next = [&p]() {
            uint32_t v = Be32(p);
            p += 4;
            return v;
        };
        if (flags & 0x100) f.duration = next();
        if (flags & 0x200) f.size = next();
        if (flags & 0x400) {
            uint32_t v = next();
            // The field is read even for sample 0 so that p stays in step, but the first-sample
            // flags win when present.
            if (i != 0 || !(flags & 0x4)) f.flags = v;
        }
        if (flags & 0x800) f.cts = next();
        pos += record;
        offset += f.size;
        dts += f.duration;
        out.push_back(f);
    }
    // Leaves the clock at the end of this run so that a further trun in the traf continues from
    // it: from 3000, three samples of 1000 get 3000, 4000 and 5000, and the next run starts at
    // 6000.
    s.decodeTime = dts;
    return true;
}

bool ReadTraf(const uint8_t* data, const Box& traf, uint64_t moofStart, FragmentState& s,
              std::vector<FlatFrame>& out) {
    return ForEachBox(data, traf.body, traf.end, [&](const Box& box) {
        if (box.type == Fourcc("tfhd")) return ReadTfhd(data, box, s);
        if (box.type == Fourcc("tfdt")) return ReadTfdt(data, box, s);
        if (box.type == Fourcc("trun")) return ReadTrun(data, box, moofStart, s, out);
        return true;
    });
}

// fileStart is separate from top.start because the box may sit at 0 in a buffer of its own while
// frame offsets refer to the file: a moof at 5000 with a trun offset of 108 puts its first sample
// at 5108.
bool IndexTopLevelBox(const uint8_t* data, const Box& top, uint64_t fileStart,
                      std::vector<TrackDefaults>& trexs, std::vector<FlatFrame>& out) {
    if (top.type == Fourcc("moov")) {
        return ForEachBox(data, top.body, top.end, [&](const Box& child) {
            if (child.type != Fourcc("mvex")) return true;
            return ForEachBox(data, child.body, child.end, [&](const Box& trex) {
                return trex.type != Fourcc("trex") || ReadTrex(data, trex, trexs);
            });
        });
    }
    if (top.type != Fourcc("moof")) return true;
    FragmentState state{&trexs, {}, 0};
    return ForEachBox(data, top.body, top.end, [&](const Box& traf) {
        return traf.type != Fourcc("traf") || ReadTraf(data, traf, fileStart, state, out);
    });
}

}  // namespace

bool BuildFlatIndex(const uint8_t* data, uint64_t size, std::vector<FlatFrame>& out) {
    std::vector<TrackDefaults> trexs;
    return ForEachBox(data, 0, size,
                      [&](const Box& top) { return IndexTopLevelBox(data, top, top.start, trexs, out); });
}

bool BuildPreadIndex(int fd, std::vector<FlatFrame>& out, uint64_t* preads) {
    struct stat status;
    if (fstat(fd, &status) != 0) return false;
    const uint64_t fileSize = static_cast<uint64_t>(status.st_size);
    std::vector<TrackDefaults> trexs;
    std::vector<uint8_t> box;
    uint8_t header[16];
    *preads = 0;
    for (uint64_t pos = 0; fileSize - pos >= 8;) {
        uint64_t got = static_cast<uint64_t>(pread(fd, header, std::min<uint64_t>(16, fileSize - pos), pos));
        ++*preads;
        if (got < 8) return false;
        uint64_t size = Be32(header), headerSize = 8;
        if (size == 1) {
            if (got < 16) return false;
            size = Be64(header + 8);
            headerSize = 16;
        }
        // Unlike the in-memory walk, which returns false for such a size, this keeps the frames
        // found so far and reports success.
        if (size < headerSize || size > fileSize - pos) break;  // an incomplete tail
        uint32_t type = Be32(header + 4);
        if (type == Fourcc("moov") || type == Fourcc("moof")) {
            box.resize(size);
            ++*preads;
            if (pread(fd, box.data(), size, pos) != static_cast<ssize_t>(size)) return false;
            if (!IndexTopLevelBox(box.data(), Box{type, 0, headerSize, size}, pos, trexs, out)) return false;
        }
        pos += size;
    }
    return true;
}

}  // namespace bench
}  // namespace vexo
