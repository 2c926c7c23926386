#include <cstring>
#include <type_traits>

#include "atoms.h"
#include "common/logging.h"

namespace vexo {
namespace mp4parser {

namespace {

using AtomMaker = BaseAtom* (*)();

template <typename A>
BaseAtom* Make() {
    static_assert(alignof(A) <= kAtomAlignment, "atom memory is 8-byte aligned");
    return new A();
}

// A class for a type; `needs`, when set, names the rule that must allow it. The first row of a
// type whose rule holds wins, so a later row can give the class the other rules use. The rows
// that need anyTopLevelOrder are the segment boxes the root skips (IsSkippedTopLevelBox).
struct AtomClass {
    uint32_t type;
    AtomMaker make;
    bool InputRules::*needs = nullptr;
};

const AtomClass kAtomClasses[] = {
    {ATOM_MOOV, &Make<AtomMOOV>},
    {ATOM_MVHD, &Make<AtomMVHD>},
    {ATOM_MVEX, &Make<AtomMVEX>},
    {ATOM_TREX, &Make<AtomTREX>},
    {ATOM_TRAK, &Make<AtomTRAK>},
    {ATOM_TKHD, &Make<AtomTKHD>},
    {ATOM_MDIA, &Make<AtomMDIA>},
    {ATOM_MDHD, &Make<AtomMDHD>},
    {ATOM_HDLR, &Make<AtomHDLR>},
    {ATOM_MINF, &Make<AtomMINF>},
    {ATOM_STBL, &Make<AtomSTBL>},
    {ATOM_STSD, &Make<AtomSTSD>},
    {ATOM_SINF, &Make<AtomSINF>, &InputRules::allSampleEntries},
    {ATOM_FRMA, &Make<AtomFRMA>, &InputRules::allSampleEntries},
    {ATOM_SCHM, &Make<AtomSCHM>, &InputRules::allSampleEntries},
    {ATOM_SCHI, &Make<BaseAtom>, &InputRules::allSampleEntries},
    {ATOM_EDTS, &Make<AtomEDTS>, &InputRules::allSampleEntries},
    {ATOM_ELST, &Make<AtomELST>, &InputRules::allSampleEntries},
    {ATOM_WAVE, &Make<AtomWAVE>, &InputRules::allSampleEntries},
    {ATOM_COLR, &Make<BaseAtom>, &InputRules::allSampleEntries},
    {ATOM_MOOF, &Make<AtomMOOF>},
    {ATOM_MFHD, &Make<AtomMFHD>},
    {ATOM_TRAF, &Make<AtomTRAF>},
    {ATOM_TFHD, &Make<AtomTFHD>},
    {ATOM_TFDT, &Make<AtomTFDT>},
    {ATOM_TRUN, &Make<AtomTRUN>},
    {ATOM_MDAT, &Make<AtomMDAT>},
    // Recognised, but their bodies are never needed.
    {ATOM_FTYP, &Make<BaseAtom>},
    {ATOM_IODS, &Make<BaseAtom>},
    {ATOM_UDTA, &Make<BaseAtom>},
    {ATOM_EDTS, &Make<BaseAtom>},
    {ATOM_DINF, &Make<BaseAtom>},
    {ATOM_VMHD, &Make<BaseAtom>},
    {ATOM_SMHD, &Make<BaseAtom>},
    {ATOM_STTS, &Make<BaseAtom>},
    {ATOM_STSC, &Make<BaseAtom>},
    {ATOM_STSZ, &Make<BaseAtom>},
    {ATOM_STCO, &Make<BaseAtom>},
    // Boxes ISO allows anywhere at the top level, none of them needed for the index.
    {FourCC("styp"), &Make<BaseAtom>, &InputRules::anyTopLevelOrder},
    {FourCC("sidx"), &Make<BaseAtom>, &InputRules::anyTopLevelOrder},
    {FourCC("ssix"), &Make<BaseAtom>, &InputRules::anyTopLevelOrder},
    {FourCC("emsg"), &Make<BaseAtom>, &InputRules::anyTopLevelOrder},
    {FourCC("prft"), &Make<BaseAtom>, &InputRules::anyTopLevelOrder},
    {FourCC("free"), &Make<BaseAtom>, &InputRules::anyTopLevelOrder},
    {FourCC("skip"), &Make<BaseAtom>, &InputRules::anyTopLevelOrder},
    {FourCC("uuid"), &Make<BaseAtom>, &InputRules::anyTopLevelOrder},
    {FourCC("meta"), &Make<BaseAtom>, &InputRules::anyTopLevelOrder},
    {FourCC("mfra"), &Make<BaseAtom>, &InputRules::anyTopLevelOrder},
    {FourCC("pdin"), &Make<BaseAtom>, &InputRules::anyTopLevelOrder},
    // Boxes the standards define that the index does not read: sample entry extensions (14496-12
    // 12.1, 14496-15, CTA-861, QuickTime's chan, enda and fiel, 23003-5's pcmC), sample groups,
    // auxiliary information and encryption (8.7, 8.9, 23001-7), and headers of other media.
    {FourCC("pasp"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("btrt"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("clap"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("fiel"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("mdcv"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("clli"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("amve"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("chan"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("enda"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("pcmC"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("sgpd"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("sbgp"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("saiz"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("saio"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("senc"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("subs"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("sdtp"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("cslg"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("stps"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("padb"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("mehd"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("tref"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("elng"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("kind"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("nmhd"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("sthd"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("hmhd"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("gmhd"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("ftab"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    {FourCC("tapt"), &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
    // QuickTime's terminator atom (size 8, type 0) closing a list of children, as in wave.
    {0, &Make<BaseAtom>, &InputRules::quietUnneededBoxes},
};

// Known boxes that QuickTime places where ISO does not: the data handler's hdlr in minf.
struct Placement {
    uint32_t container;
    uint32_t child;
};
constexpr Placement kQuickTimePlacements[] = {
    {ATOM_MINF, ATOM_HDLR},
};

// The sample tables, where the rules index them.
const AtomClass kSampleTableClasses[] = {
    {ATOM_STTS, &Make<AtomSTTS>}, {ATOM_CTTS, &Make<AtomCTTS>}, {ATOM_STSC, &Make<AtomSTSC>},
    {ATOM_STSZ, &Make<AtomSTSZ>}, {ATOM_STZ2, &Make<AtomSTSZ>}, {ATOM_STCO, &Make<AtomSTCO>},
    {ATOM_CO64, &Make<AtomSTCO>}, {ATOM_STSS, &Make<AtomSTSS>},
};

const AtomClass* FindAtomClass(uint32_t type, const InputRules& rules) {
    for (const AtomClass& atomClass : kAtomClasses) {
        if (atomClass.type == type && (atomClass.needs == nullptr || rules.*atomClass.needs)) {
            return &atomClass;
        }
    }
    return nullptr;
}

template <typename A>
constexpr AtomMaker kMake = &Make<A>;

// The class of a known type under rules, or null for a type the rules do not know.
AtomMaker ChooseAtomClass(uint32_t type, const InputRules& rules) {
    // Sample entries and their configuration boxes come from their own tables.
    if (FindSampleEntryType(type, rules) != nullptr) {
        return kMake<AtomSampleEntry>;
    }
    if (FindConfigBoxType(type, rules) != nullptr) {
        return kMake<AtomCodecConfig>;
    }
    if (rules.sampleTables) {
        for (const AtomClass& atomClass : kSampleTableClasses) {
            if (atomClass.type == type) {
                return atomClass.make;
            }
        }
    }
    const AtomClass* atomClass = FindAtomClass(type, rules);
    return atomClass != nullptr ? atomClass->make : nullptr;
}

// The classes chosen under one set of rules, remembered per thread: every moof of a long input
// asks again for the same few types, each a walk through the tables. Other rules empty it.
struct RememberedClasses {
    static constexpr size_t kSlots = 64;
    struct slot_t {
        uint32_t type = 0;
        AtomMaker make = nullptr;
    };
    bool valid = false;
    InputRules rules{};
    slot_t slots[kSlots];
};
// Rules compare byte by byte. Padding between the fields can only make equal rules look different,
// which costs a refill of the slots, never a wrong class.
static_assert(std::is_trivially_copyable_v<InputRules>, "rules compare byte by byte");
thread_local RememberedClasses remembered;

AtomMaker FindAtomMaker(uint32_t type, const InputRules& rules) {
    if (!remembered.valid || std::memcmp(&remembered.rules, &rules, sizeof(InputRules)) != 0) {
        remembered = RememberedClasses();
        remembered.rules = rules;
        remembered.valid = true;
    }
    RememberedClasses::slot_t& slot = remembered.slots[(type * 2654435761u) >> 26];
    if (slot.make == nullptr || slot.type != type) {
        const AtomMaker make = ChooseAtomClass(type, rules);
        if (make == nullptr) return nullptr;  // an unknown type is warned about each time
        slot = {type, make};
    }
    return slot.make;
}

BaseAtom* MakeAtom(uint32_t type, const InputRules& rules) {
    if (const AtomMaker make = FindAtomMaker(type, rules)) {
        return make();
    }
    WARN("unknown atom detected: `%c%c%c%c` (0x%08x)", static_cast<char>(type >> 24),
         static_cast<char>(type >> 16), static_cast<char>(type >> 8), static_cast<char>(type), type);
    return new BaseAtom();
}

}  // namespace

bool IsUnneededChild(uint32_t container, uint32_t child, const InputRules& rules) {
    if (!rules.quietUnneededBoxes) return false;
    for (const Placement& placement : kQuickTimePlacements) {
        if (placement.container == container && placement.child == child) return true;
    }
    // A type whose class reads nothing is known and never needed, wherever it stands.
    const AtomClass* atomClass = FindAtomClass(child, rules);
    return atomClass != nullptr && atomClass->make == kMake<BaseAtom>;
}

bool IsSkippedTopLevelBox(uint32_t type, const InputRules& rules) {
    const AtomClass* atomClass = FindAtomClass(type, rules);
    return atomClass != nullptr && atomClass->needs == &InputRules::anyTopLevelOrder;
}

// The header is read in file order (size, type, largesize), so a source that copies its input
// in fetches it with one read.
BaseAtom* CreateAtom(DataSource& source, ErrorCode& err, const InputRules& rules) {
    if (!HasBytesLeft(source, 8)) {
        err = RAISE(kNeedMoreData);
        return nullptr;
    }
    BaseAtom header;
    err = header.ReadHeader(source);
    BaseAtom* atom = MakeAtom(header.type, rules);
    if (err != 0) {
        delete atom;
        return nullptr;
    }
    atom->start = header.start;
    atom->size = header.size;
    atom->type = header.type;
    atom->dataStart = header.dataStart;
    return atom;
}

}  // namespace mp4parser
}  // namespace vexo
