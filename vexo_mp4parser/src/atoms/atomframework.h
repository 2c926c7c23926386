#pragma once
// The atom skeleton: header reading, the factory, the child loop and the
// per-container tables that say which children are read, accepted or reported.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "atomarena.h"
#include "common/errors.h"
#include "datasource.h"
#include "inputrules.h"
#include "mp4parser.h"
#include "mp4records.h"

namespace vexo {
namespace mp4parser {

// Four-character code, first character in the most significant byte.
constexpr uint32_t FourCC(const char (&code)[5]) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}

constexpr uint32_t ATOM_ROOT = FourCC("<<>>");
constexpr uint32_t ATOM_FTYP = FourCC("ftyp");
constexpr uint32_t ATOM_MOOV = FourCC("moov");
constexpr uint32_t ATOM_MVHD = FourCC("mvhd");
constexpr uint32_t ATOM_MVEX = FourCC("mvex");
constexpr uint32_t ATOM_TREX = FourCC("trex");
constexpr uint32_t ATOM_TRAK = FourCC("trak");
constexpr uint32_t ATOM_TKHD = FourCC("tkhd");
constexpr uint32_t ATOM_EDTS = FourCC("edts");
constexpr uint32_t ATOM_MDIA = FourCC("mdia");
constexpr uint32_t ATOM_MDHD = FourCC("mdhd");
constexpr uint32_t ATOM_HDLR = FourCC("hdlr");
constexpr uint32_t ATOM_MINF = FourCC("minf");
constexpr uint32_t ATOM_DINF = FourCC("dinf");
constexpr uint32_t ATOM_VMHD = FourCC("vmhd");
constexpr uint32_t ATOM_SMHD = FourCC("smhd");
constexpr uint32_t ATOM_STBL = FourCC("stbl");
constexpr uint32_t ATOM_STSD = FourCC("stsd");
constexpr uint32_t ATOM_STTS = FourCC("stts");
constexpr uint32_t ATOM_STSC = FourCC("stsc");
constexpr uint32_t ATOM_STSZ = FourCC("stsz");
constexpr uint32_t ATOM_STCO = FourCC("stco");
constexpr uint32_t ATOM_CTTS = FourCC("ctts");
constexpr uint32_t ATOM_STZ2 = FourCC("stz2");
constexpr uint32_t ATOM_CO64 = FourCC("co64");
constexpr uint32_t ATOM_STSS = FourCC("stss");
constexpr uint32_t ATOM_AVC1 = FourCC("avc1");
constexpr uint32_t ATOM_AVCC = FourCC("avcC");
constexpr uint32_t ATOM_MP4A = FourCC("mp4a");
constexpr uint32_t ATOM_ESDS = FourCC("esds");
constexpr uint32_t ATOM_AVC3 = FourCC("avc3");
constexpr uint32_t ATOM_HVC1 = FourCC("hvc1");
constexpr uint32_t ATOM_HEV1 = FourCC("hev1");
constexpr uint32_t ATOM_HVCC = FourCC("hvcC");
constexpr uint32_t ATOM_AV01 = FourCC("av01");
constexpr uint32_t ATOM_AV1C = FourCC("av1C");
constexpr uint32_t ATOM_VP08 = FourCC("vp08");
constexpr uint32_t ATOM_VP09 = FourCC("vp09");
constexpr uint32_t ATOM_VPCC = FourCC("vpcC");
constexpr uint32_t ATOM_DOT_MP3 = FourCC(".mp3");
constexpr uint32_t ATOM_OPUS = FourCC("Opus");
constexpr uint32_t ATOM_DOPS = FourCC("dOps");
constexpr uint32_t ATOM_AC_3 = FourCC("ac-3");
constexpr uint32_t ATOM_DAC3 = FourCC("dac3");
constexpr uint32_t ATOM_EC_3 = FourCC("ec-3");
constexpr uint32_t ATOM_DEC3 = FourCC("dec3");
constexpr uint32_t ATOM_FLAC = FourCC("fLaC");
constexpr uint32_t ATOM_DFLA = FourCC("dfLa");
constexpr uint32_t ATOM_ALAC = FourCC("alac");
constexpr uint32_t ATOM_IPCM = FourCC("ipcm");
constexpr uint32_t ATOM_FPCM = FourCC("fpcm");
constexpr uint32_t ATOM_LPCM = FourCC("lpcm");
constexpr uint32_t ATOM_SOWT = FourCC("sowt");
constexpr uint32_t ATOM_TWOS = FourCC("twos");
constexpr uint32_t ATOM_RAW = FourCC("raw ");
constexpr uint32_t ATOM_IN24 = FourCC("in24");
constexpr uint32_t ATOM_IN32 = FourCC("in32");
constexpr uint32_t ATOM_FL32 = FourCC("fl32");
constexpr uint32_t ATOM_FL64 = FourCC("fl64");
constexpr uint32_t ATOM_TX3G = FourCC("tx3g");
constexpr uint32_t ATOM_WVTT = FourCC("wvtt");
constexpr uint32_t ATOM_VTTC = FourCC("vttC");
constexpr uint32_t ATOM_STPP = FourCC("stpp");
constexpr uint32_t ATOM_MP4V = FourCC("mp4v");
constexpr uint32_t ATOM_S263 = FourCC("s263");
constexpr uint32_t ATOM_D263 = FourCC("d263");
constexpr uint32_t ATOM_SAMR = FourCC("samr");
constexpr uint32_t ATOM_SAWB = FourCC("sawb");
constexpr uint32_t ATOM_DAMR = FourCC("damr");
constexpr uint32_t ATOM_JPEG = FourCC("jpeg");
constexpr uint32_t ATOM_MJP2 = FourCC("mjp2");
constexpr uint32_t ATOM_APCH = FourCC("apch");
constexpr uint32_t ATOM_APCN = FourCC("apcn");
constexpr uint32_t ATOM_APCS = FourCC("apcs");
constexpr uint32_t ATOM_APCO = FourCC("apco");
constexpr uint32_t ATOM_AP4H = FourCC("ap4h");
constexpr uint32_t ATOM_AP4X = FourCC("ap4x");
constexpr uint32_t ATOM_2VUY = FourCC("2vuy");
constexpr uint32_t ATOM_YUV2 = FourCC("yuv2");
constexpr uint32_t ATOM_V210 = FourCC("v210");
constexpr uint32_t ATOM_V410 = FourCC("v410");
constexpr uint32_t ATOM_UNCV = FourCC("uncv");
constexpr uint32_t ATOM_PASP = FourCC("pasp");
constexpr uint32_t ATOM_BTRT = FourCC("btrt");
constexpr uint32_t ATOM_MDCV = FourCC("mdcv");
constexpr uint32_t ATOM_CLLI = FourCC("clli");
constexpr uint32_t ATOM_ENCV = FourCC("encv");
constexpr uint32_t ATOM_ENCA = FourCC("enca");
constexpr uint32_t ATOM_ENCT = FourCC("enct");
constexpr uint32_t ATOM_SINF = FourCC("sinf");
constexpr uint32_t ATOM_FRMA = FourCC("frma");
constexpr uint32_t ATOM_SCHM = FourCC("schm");
constexpr uint32_t ATOM_SCHI = FourCC("schi");
constexpr uint32_t ATOM_ELST = FourCC("elst");
constexpr uint32_t ATOM_WAVE = FourCC("wave");
constexpr uint32_t ATOM_COLR = FourCC("colr");
constexpr uint32_t ATOM_IODS = FourCC("iods");
constexpr uint32_t ATOM_UDTA = FourCC("udta");
constexpr uint32_t ATOM_MOOF = FourCC("moof");
constexpr uint32_t ATOM_MFHD = FourCC("mfhd");
constexpr uint32_t ATOM_TRAF = FourCC("traf");
constexpr uint32_t ATOM_TFHD = FourCC("tfhd");
constexpr uint32_t ATOM_TFDT = FourCC("tfdt");
constexpr uint32_t ATOM_TRUN = FourCC("trun");
constexpr uint32_t ATOM_MDAT = FourCC("mdat");

constexpr ErrorCode kNeedMoreData = ParserError(MP4_ERR_NEED_MORE_DATA);
constexpr ErrorCode kMissingMandatoryAtom = ParserError(MP4_ERR_MISSING_MANDATORY_ATOM);

// The full-atom header.
struct version_flags_t {
    uint8_t version = 0;
    uint32_t flags = 0;  // low 24 bits
    virtual ~version_flags_t() {}
};

class BaseAtom {
  public:
    uint64_t start = 0;
    uint64_t size = 0;
    uint32_t type = 0;
    uint64_t dataStart = 0;
    BaseAtom* parent = nullptr;  // not owning
    // The rules the tree is read under: the root's, handed to each child before it is read.
    const InputRules* rules = &kStrictRules;

    BaseAtom() = default;
    BaseAtom(const BaseAtom&) = delete;
    BaseAtom& operator=(const BaseAtom&) = delete;
    virtual ~BaseAtom() {}
    // From the tree's arena while a root reads (see atomarena.h).
    static void* operator new(size_t size) { return AllocateAtomMemory(size); }
    static void operator delete(void* p) { FreeAtomMemory(p); }

    virtual std::string ToString(uint64_t indent) const;
    // Parses the body; header-only atoms read nothing.
    virtual ErrorCode Read(DataSource& source);

    // Fills start, size, type and dataStart from the cursor; leaves the cursor at dataStart.
    ErrorCode ReadHeader(DataSource& source);
    // One past the last byte. Cannot wrap once ReadHeader accepted the atom.
    uint64_t End() const { return start + size; }
    // The unindented header line used in dumps and log messages.
    std::string HeaderLine() const;
};

// An array in atom memory (see AtomAllocator).
template <typename T>
using AtomVector = std::vector<T, AtomAllocator<T>>;

class ContainerAtom : public BaseAtom {
  public:
    AtomVector<BaseAtom*> children;  // owned, file order

    ~ContainerAtom() override;
    std::string ToString(uint64_t indent) const override;
    ErrorCode Read(DataSource& source) override = 0;
    virtual ErrorCode AddChild(BaseAtom* child, DataSource& source) = 0;

    // Reads children from the cursor until they tile the body up to End().
    ErrorCode ReadChildren(DataSource& source);

  protected:
    // Called before each child's header is read at position; lets a container tell the source
    // what it is about to read.
    virtual void WillReadChildAt(uint64_t /*position*/, DataSource& /*source*/) {}
    // Positions at dataStart, skips `skip` fixed bytes (they must be present), then reads the children.
    ErrorCode ReadBody(DataSource& source, uint64_t skip = 0);
};

// A new atom with its header read and the cursor at its dataStart, or null with err set. The
// rules say which classes exist: the sample tables are read only where they are indexed, the
// sample entries and boxes beyond avc1 and mp4a only where the rules know them.
BaseAtom* CreateAtom(DataSource& source, ErrorCode& err, const InputRules& rules = kStrictRules);
// A top-level box ISO allows anywhere (styp, sidx, emsg, mfra, ...) that the rules accept without
// reading: known to the factory and skipped by the root, silently.
bool IsSkippedTopLevelBox(uint32_t type, const InputRules& rules);
// A child the container does not read that the rules know the index never needs there (a known
// box read by no class, or a placement QuickTime uses); reported at debug level only.
bool IsUnneededChild(uint32_t container, uint32_t child, const InputRules& rules);
ErrorCode ReadVersionFlags(DataSource& source, version_flags_t& versionFlags);
// Checks that the atom holds `bytes` more bytes of fields from the cursor on. An atom too small for
// its fields is refused as an atom of a wrong size, not read on into whatever follows it.
ErrorCode CheckFieldsFit(DataSource& source, const BaseAtom& atom, uint64_t bytes);
// Positions at the atom's body and reads its full-atom header, which must lie inside the atom.
ErrorCode StartFullAtom(DataSource& source, const BaseAtom& atom, version_flags_t& versionFlags);

// How a container treats one child type: `read` reads and records it; a null
// `read` accepts the child silently. Types without a rule are reported.
using ChildReader = ErrorCode (*)(ContainerAtom& container, BaseAtom& child, DataSource& source);
struct ChildRule {
    uint32_t type;
    ChildReader read;
};

ErrorCode ApplyChildRules(ContainerAtom& container, BaseAtom& child, DataSource& source,
                          const ChildRule* rules, size_t count);

template <size_t N>
ErrorCode ApplyChildRules(ContainerAtom& container, BaseAtom& child, DataSource& source,
                          const ChildRule (&rules)[N]) {
    return ApplyChildRules(container, child, source, rules, N);
}

// Where the calling thread's last failed read stopped: the innermost box whose reading failed, or
// the header that could not be read (type 0, size 0). For the one line that explains a refusal.
struct read_failure_site_t {
    bool known = false;
    uint32_t type = 0;
    uint64_t start = 0;
    uint64_t size = 0;
};
void ForgetReadFailureSite();
void NoteReadFailure(uint32_t type, uint64_t start, uint64_t size);
const read_failure_site_t& GetReadFailureSite();

// Logs the "encountered on" line for a child the container does not expect.
void ReportUnexpectedChild(const ContainerAtom& container, const BaseAtom& child);

template <typename Member>
struct MemberTraits;
template <typename C, typename A>
struct MemberTraits<A * C::*> {
    using Container = C;
    using Atom = A;
};

// Child reader for a single-pointer field: reads the child, stores it on success.
// The factory built the child's class from the same type the rule matched, so the casts hold.
template <auto Field>
ErrorCode ReadAndStore(ContainerAtom& container, BaseAtom& child, DataSource& source) {
    using Traits = MemberTraits<decltype(Field)>;
    auto& atom = static_cast<typename Traits::Atom&>(child);
    ErrorCode err = atom.Read(source);
    if (err != 0) {
        return err;
    }
    static_cast<typename Traits::Container&>(container).*Field = &atom;
    return 0;
}

// Logs "Duplicated track id" and raises the invalid-track-ID code.
ErrorCode RaiseDuplicatedTrackID();

// Atoms keyed by track ID: a map in atom memory, made at the first insert, so that a fragment's
// trafs cost no heap call each and a moof that has let go of them keeps one pointer. A map, not a
// sorted array: a hostile input's many tracks in descending order cost n log n, not n squared.
template <typename A>
class TrackMap {
  public:
    using Map = std::map<uint32_t, A*, std::less<uint32_t>, AtomAllocator<std::pair<const uint32_t, A*>>>;
    using const_iterator = typename Map::const_iterator;
    using iterator = const_iterator;

    TrackMap() = default;
    TrackMap(const TrackMap&) = delete;
    TrackMap& operator=(const TrackMap&) = delete;
    ~TrackMap() { clear(); }

    const_iterator begin() const { return Held().begin(); }
    const_iterator end() const { return Held().end(); }
    size_t size() const { return Held().size(); }
    bool empty() const { return Held().empty(); }
    const_iterator find(uint32_t trackID) const { return Held().find(trackID); }
    size_t count(uint32_t trackID) const { return Held().count(trackID); }
    A* at(uint32_t trackID) const { return Held().at(trackID); }
    std::pair<const_iterator, bool> emplace(uint32_t trackID, A* atom) {
        if (map_ == nullptr) map_ = new (AllocateAtomMemory(sizeof(Map))) Map();
        return map_->emplace(trackID, atom);
    }
    void clear() {
        if (map_ == nullptr) return;
        map_->~Map();
        FreeAtomMemory(map_);
        map_ = nullptr;
    }

  private:
    const Map& Held() const {
        // Never destroyed, and no heap call: a tree may still be deleted while static objects are
        // torn down at exit.
        alignas(Map) static unsigned char storage[sizeof(Map)];
        static const Map* none = new (storage) Map();
        return map_ != nullptr ? *map_ : *none;
    }
    Map* map_ = nullptr;
};

// Keys a child by its track ID; a repeated ID is refused.
template <typename ByTrack, typename A>
ErrorCode InsertByTrackID(ByTrack& byTrack, uint32_t trackID, A* atom) {
    if (!byTrack.emplace(trackID, atom).second) {
        return RaiseDuplicatedTrackID();
    }
    return 0;
}

}  // namespace mp4parser
}  // namespace vexo
