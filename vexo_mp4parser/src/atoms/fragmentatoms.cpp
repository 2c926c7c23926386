#include "fragmentatoms.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/logging.h"
#include "fragmentplan.h"
#include "movieatoms.h"

namespace vexo {
namespace mp4parser {

namespace {

// The longest atom header: size, type and a 64-bit largesize.
constexpr uint64_t kTopLevelHeaderBytes = 16;
// What the scan asks the source to retain serves the read after it, and no longer.
class RetainedForOneRead {
  public:
    explicit RetainedForOneRead(DataSource& source) : source_(source) {}
    ~RetainedForOneRead() { source_.ForgetRetained(); }
    RetainedForOneRead(const RetainedForOneRead&) = delete;
    RetainedForOneRead& operator=(const RetainedForOneRead&) = delete;

  private:
    DataSource& source_;
};

// What an update asks the processor to fetch of each new moof before reading it.
constexpr uint64_t kCacheLineBytes = 64;
constexpr uint64_t kPrefetchedMoofBytes = 8192;
// What the atoms and sample records below a moof take for each byte of it, about: a trun's
// 4 to 16 bytes a sample become 16, each small box an atom of 64 to 160 bytes. A guess too low
// only adds blocks, one too high only address space.
constexpr uint64_t kDetailBytesPerMoofByte = 4;
// How many parsed top-level atoms ahead the read asks for the header.
constexpr size_t kReadAheadAtoms = 3;
constexpr ErrorCode kIncorrectAtomStructure = ParserError(MP4_ERR_INCORRECT_ATOM_STRUCTURE);

// The tfhd fields that override a trex default, in file order after the base data offset.
struct TFHDOverride {
    uint32_t flag;
    uint32_t AtomTFHD::*field;
};

const TFHDOverride kTFHDOverrides[] = {
    {TFHD_SAMPLE_DESCRIPTION_INDEX_PRESENT, &AtomTFHD::sampleDescriptionIndex},
    {TFHD_DEFAULT_SAMPLE_DURATION_PRESENT, &AtomTFHD::defaultSampleDuration},
    {TFHD_DEFAULT_SAMPLE_SIZE_PRESENT, &AtomTFHD::defaultSampleSize},
    {TFHD_DEFAULT_SAMPLE_FLAGS_PRESENT, &AtomTFHD::defaultSampleFlags},
};

AtomTREX* FindTREX(const AtomMOOV* moov, uint32_t trackID) {
    if (moov == nullptr || moov->mvex == nullptr) {
        return nullptr;
    }
    auto found = moov->mvex->trexs.find(trackID);
    return found == moov->mvex->trexs.end() ? nullptr : found->second;
}

uint64_t TRUNRecordLength(uint32_t flags) {
    uint64_t length = 0;
    for (uint32_t flag : {TRUN_SAMPLE_DURATION_PRESENT, TRUN_SAMPLE_SIZE_PRESENT, TRUN_SAMPLE_FLAGS_PRESENT,
                          TRUN_SAMPLE_COMPOSITION_TIME_OFFSET_PRESENT}) {
        length += (flags & flag) != 0 ? 4 : 0;
    }
    return length;
}

// The sample records' fields in file order: straight from the source's bytes where it holds all
// of them in one piece, else through its ReadBuffer a chunk at a time, one call per chunk instead
// of one per field. Every field is 4 bytes wide and so is a chunk's length a multiple of 4, so no
// field straddles two chunks.
class BufferedFieldReader {
  public:
    BufferedFieldReader(DataSource& source, uint64_t length) : source_(source), left_(length) {
        const uint8_t* held = source.PeekAtCursor(length);
        if (held != nullptr) {
            next_ = held;
            end_ = held + length;
            left_ = 0;
            source.SetCursor(source.GetCursor() + length);
        }
    }

    uint32_t Next() {
        if (next_ == end_) {
            Refill();
        }
        uint32_t value;
        memcpy(&value, next_, sizeof(value));
        next_ += sizeof(value);
        return __builtin_bswap32(value);
    }

  private:
    void Refill() {
        const uint64_t length = std::min<uint64_t>(sizeof(chunk_), left_);
        source_.ReadBuffer(chunk_, length);
        left_ -= length;
        next_ = chunk_;
        end_ = chunk_ + length;
    }

    DataSource& source_;
    uint64_t left_;
    uint8_t chunk_[4096];
    const uint8_t* next_ = nullptr;
    const uint8_t* end_ = nullptr;
};

// Fills the trun's sample array from its records, the tfhd defaults standing in for absent fields.
template <typename FieldReader>
void DecodeSamples(AtomTRUN& trun, FieldReader& fields) {
    const uint32_t flags = trun.versionFlags.flags;
    const bool hasDuration = (flags & TRUN_SAMPLE_DURATION_PRESENT) != 0;
    const bool hasSize = (flags & TRUN_SAMPLE_SIZE_PRESENT) != 0;
    const bool hasFlags = (flags & TRUN_SAMPLE_FLAGS_PRESENT) != 0;
    const bool hasFirstFlags = (flags & TRUN_FIRST_SAMPLE_FLAGS_PRESENT) != 0;
    const bool hasOffset = (flags & TRUN_SAMPLE_COMPOSITION_TIME_OFFSET_PRESENT) != 0;
    const AtomTFHD& tfhd = *trun.tfhd;
    uint64_t totalDuration = trun.totalDuration;
    uint64_t totalSize = trun.totalSize;
    for (uint32_t i = 0; i < trun.sampleCount; ++i) {
        trun_sample_t& sample = trun.samples[i];
        sample.duration = hasDuration ? fields.Next() : tfhd.defaultSampleDuration;
        sample.size = hasSize ? fields.Next() : tfhd.defaultSampleSize;
        sample.flags = hasFlags ? fields.Next() : tfhd.defaultSampleFlags;
        if (hasFirstFlags && i == 0) {
            sample.flags = trun.firstSampleFlags;
        }
        sample.compositionTimeOffset = hasOffset ? fields.Next() : 0;
        totalDuration += sample.duration;
        totalSize += sample.size;
    }
    trun.totalDuration = totalDuration;
    trun.totalSize = totalSize;
}

// A trun without per-sample fields: every sample is the tfhd default, the first one's flags aside.
// Two records stand for all of them, so the input's few bytes cannot claim a large array.
void DecodeUniformSamples(AtomTRUN& trun) {
    const AtomTFHD& tfhd = *trun.tfhd;
    const bool hasFirstFlags = (trun.versionFlags.flags & TRUN_FIRST_SAMPLE_FLAGS_PRESENT) != 0;
    for (uint32_t i = 0; i < StoredRecords(true, trun.sampleCount); ++i) {
        trun.samples[i] = {tfhd.defaultSampleDuration, tfhd.defaultSampleSize,
                           hasFirstFlags && i == 0 ? trun.firstSampleFlags : tfhd.defaultSampleFlags, 0};
    }
    trun.totalDuration = uint64_t{trun.sampleCount} * tfhd.defaultSampleDuration;
    trun.totalSize = uint64_t{trun.sampleCount} * tfhd.defaultSampleSize;
}

ErrorCode ReadTRAFChild(ContainerAtom& container, BaseAtom& child, DataSource& source) {
    auto& moof = static_cast<AtomMOOF&>(container);
    auto& traf = static_cast<AtomTRAF&>(child);
    traf.moov = moof.moov;
    ErrorCode err = traf.Read(source);
    if (err == 0) {
        err = InsertByTrackID(moof.trafs, traf.tfhd->trackID, &traf);
    }
    if (err == 0) {
        moof.trafsInFileOrder.push_back(&traf);
    }
    return err;
}

ErrorCode ReadTFHDChild(ContainerAtom& container, BaseAtom& child, DataSource& source) {
    auto& traf = static_cast<AtomTRAF&>(container);
    static_cast<AtomTFHD&>(child).moov = traf.moov;
    ErrorCode err = ReadAndStore<&AtomTRAF::tfhd>(container, child, source);
    if (err == 0) {
        traf.trex = traf.tfhd->trex;
    }
    return err;
}

// Links the trun to the tfhd read so far (none when the trun comes first).
ErrorCode ReadTRUNChild(ContainerAtom& container, BaseAtom& child, DataSource& source) {
    auto& traf = static_cast<AtomTRAF&>(container);
    auto& trun = static_cast<AtomTRUN&>(child);
    trun.tfhd = traf.tfhd;
    ErrorCode err = ReadAndStore<&AtomTRAF::trun>(container, child, source);
    if (err == 0) {
        traf.truns.push_back(&trun);
    }
    return err;
}

ErrorCode StoreMDATChild(ContainerAtom& container, BaseAtom& child, DataSource&) {
    static_cast<RootAtom&>(container).mdat = &static_cast<AtomMDAT&>(child);
    return 0;
}

ErrorCode ReadMOOFChild(ContainerAtom& container, BaseAtom& child, DataSource& source) {
    auto& root = static_cast<RootAtom&>(container);
    auto& moof = static_cast<AtomMOOF&>(child);
    if (root.moov != nullptr && root.moov->mvex == nullptr) {
        FATAL("Stray fragment detected on a non-fragmented MP4");
        return RAISE(ParserError(MP4_ERR_FRAGMENT_ON_NON_FRAGMENTED));
    }
    moof.moov = root.moov;
    return root.ReadFragment(moof, source);
}

const ChildRule kRootRules[] = {
    {ATOM_MDAT, &StoreMDATChild},
    {ATOM_MOOV, &ReadAndStore<&RootAtom::moov>},
    {ATOM_MOOF, &ReadMOOFChild},
    {ATOM_FTYP, nullptr},
};

const ChildRule kMOOFRules[] = {
    {ATOM_MFHD, &ReadAndStore<&AtomMOOF::mfhd>},
    {ATOM_TRAF, &ReadTRAFChild},
};

const ChildRule kTRAFRules[] = {
    {ATOM_TFHD, &ReadTFHDChild},
    {ATOM_TFDT, &ReadAndStore<&AtomTRAF::tfdt>},
    {ATOM_TRUN, &ReadTRUNChild},
};

}  // namespace

ErrorCode AtomMFHD::Read(DataSource& source) {
    ErrorCode err = StartFullAtom(source, *this, versionFlags);
    if (err != 0) {
        return err;
    }
    err = CheckFieldsFit(source, *this, 4);
    if (err != 0) {
        return err;
    }
    sequenceNumberBounds = bounds_t(source.GetCursor(), 4);
    sequenceNumber = source.ReadUI32();
    return 0;
}

ErrorCode AtomTFDT::Read(DataSource& source) {
    ErrorCode err = StartFullAtom(source, *this, versionFlags);
    if (err != 0) {
        return err;
    }
    const uint64_t width = versionFlags.version == 1 ? 8 : 4;
    err = CheckFieldsFit(source, *this, width);
    if (err != 0) {
        return err;
    }
    baseMediaDecodeTimeBounds = bounds_t(source.GetCursor(), width);
    baseMediaDecodeTime = width == 8 ? source.ReadUI64() : source.ReadUI32();
    return 0;
}

ErrorCode AtomTFHD::Read(DataSource& source) {
    ErrorCode err = StartFullAtom(source, *this, versionFlags);
    if (err != 0) {
        return err;
    }
    const uint32_t flags = versionFlags.flags;
    if ((flags & TFHD_DEFAULT_BASE_IS_MOOF) == 0 && !rules->anyBaseOffset) {
        FATAL("Fragmented MP4 must have default-base-is-moof set on TFHD");
        return RAISE(kIncorrectAtomStructure);
    }
    err = CheckFieldsFit(source, *this, 4);
    if (err != 0) {
        return err;
    }
    trackID = source.ReadUI32();
    trex = FindTREX(moov, trackID);
    if (trex == nullptr) {
        FATAL("Invalid atoms structure");
        return RAISE(kIncorrectAtomStructure);
    }
    sampleDescriptionIndex = trex->defaultSampleDescriptionIndex;
    defaultSampleDuration = trex->defaultSampleDuration;
    defaultSampleSize = trex->defaultSampleSize;
    defaultSampleFlags = trex->defaultSampleFlags;
    if ((flags & TFHD_BASE_DATA_OFFSET_PRESENT) != 0) {
        err = CheckFieldsFit(source, *this, 8);
        if (err != 0) {
            return err;
        }
        baseDataOffset = source.ReadUI64();
    }
    for (const TFHDOverride& field : kTFHDOverrides) {
        if ((flags & field.flag) != 0) {
            err = CheckFieldsFit(source, *this, 4);
            if (err != 0) {
                return err;
            }
            this->*field.field = source.ReadUI32();
        }
    }
    return 0;
}

AtomTRUN::~AtomTRUN() {
    FreeAtomMemory(samples);
}

void AtomTRUN::ReleaseSamples() {
    FreeAtomMemory(samples);
    samples = nullptr;
}

ErrorCode AtomTRUN::Read(DataSource& source) {
    if (tfhd == nullptr) {
        return RAISE(kMissingMandatoryAtom);
    }
    ErrorCode err = StartFullAtom(source, *this, versionFlags);
    if (err != 0) {
        return err;
    }
    if (!HasDataOffset() && !rules->implicitDataOffset) {
        FATAL("Fragmented MP4 must have data-offset-present set on TRUN");
        return RAISE(kIncorrectAtomStructure);
    }
    if ((versionFlags.flags & TRUN_SAMPLE_SIZE_PRESENT) == 0 && !rules->defaultSampleFields) {
        FATAL("Fragmented MP4 must have sample-size-present set on TRUN");
        return RAISE(kIncorrectAtomStructure);
    }
    if (versionFlags.version != 0 && !(versionFlags.version == 1 && rules->trunVersion1)) {
        return RAISE(ParserError(MP4_ERR_TRUN_VERSION_UNSUPPORTED));
    }
    err = CheckFieldsFit(source, *this, 4);
    if (err != 0) {
        return err;
    }
    sampleCount = source.ReadUI32();
    // An empty run's data offset still places the data of a run after it that has none, where runs
    // may leave theirs out; elsewhere it places nothing and is not read.
    if (sampleCount == 0 && !rules->implicitDataOffset) {
        return 0;
    }
    return ReadSamples(source);
}

ErrorCode AtomTRUN::ReadSamples(DataSource& source) {
    if (sampleCount > kMaxTrunSamples) {
        FATAL("Too many samples in one TRUN");
        return RAISE(ParserError(MP4_ERR_TOO_MANY_SAMPLES));
    }
    const uint32_t flags = versionFlags.flags;
    const bool hasFirstFlags = (flags & TRUN_FIRST_SAMPLE_FLAGS_PRESENT) != 0;
    const uint64_t recordLength = TRUNRecordLength(flags);
    // At most 8 + 8388608 * 16 bytes: no overflow.
    const uint64_t needed = (HasDataOffset() ? 4 : 0) + (hasFirstFlags ? 4 : 0) + sampleCount * recordLength;
    // Everything is checked before the array is allocated, so a short input cannot make it large.
    // Records overlapping the following atoms would let many small truns each claim the rest of the input.
    ErrorCode err = CheckFieldsFit(source, *this, needed);
    if (err != 0) {
        return err;
    }
    if (HasDataOffset()) {
        dataOffset = source.ReadUI32();
    }
    if (hasFirstFlags) {
        firstSampleFlags = source.ReadUI32();
    }
    if (sampleCount == 0) {
        return 0;
    }
    ReleaseSamples();
    uniform = recordLength == 0;
    // Every field of every record is written below: nothing to clear first.
    samples = static_cast<trun_sample_t*>(
        AllocateAtomMemory(StoredRecords(uniform, sampleCount) * sizeof(trun_sample_t)));
    if (uniform) {
        DecodeUniformSamples(*this);
        return 0;
    }
    // The records are the bulk of the input's fields: read them a chunk at a time, not field by field.
    BufferedFieldReader fields(source, sampleCount * recordLength);
    DecodeSamples(*this, fields);
    return 0;
}

ErrorCode AtomTRAF::Read(DataSource& source) {
    ErrorCode err = ReadBody(source);
    // ISO lets a traf leave out its decode time and hold no trun at all.
    const bool complete = tfhd != nullptr && (tfdt != nullptr || rules->missingTfdt) &&
                          (trun != nullptr || rules->missingTrafs);
    return err != 0 || complete ? err : RAISE(kMissingMandatoryAtom);
}

uint64_t AtomTRAF::TotalDuration() const {
    uint64_t total = 0;
    for (const AtomTRUN* run : truns) {
        total += run->totalDuration;
    }
    return total;
}

ErrorCode AtomTRAF::AddChild(BaseAtom* child, DataSource& source) {
    return ApplyChildRules(*this, *child, source, kTRAFRules);
}

ErrorCode AtomMOOF::Read(DataSource& source) {
    ErrorCode err = ReadBody(source);
    if (err == 0 && (mfhd == nullptr || (trafs.empty() && !rules->missingTrafs))) {
        err = RAISE(kMissingMandatoryAtom);
    }
    if (err == 0) {
        ResolveDataStarts(source.GetSize());
    }
    return err;
}

// Where each trun's samples start. Under strict rules always the moof start plus the trun's data
// offset, unsigned. Under iso rules the base of ISO/IEC 14496-12 8.8.7: the tfhd base-data-offset;
// else the moof start when default-base-is-moof is set or for the first traf; else the end of the
// previous traf's data. A trun's signed data offset counts from that base; a trun without one
// follows the previous trun's data. Every sum is checked: a range that wraps or leaves the input
// marks the fragment as not held by the input.
void AtomMOOF::ResolveDataStarts(uint64_t inputSize) {
    const bool iso = rules->anyBaseOffset;
    uint64_t previousTrafEnd = start;
    for (size_t t = 0; t < trafsInFileOrder.size(); ++t) {
        const AtomTRAF& traf = *trafsInFileOrder[t];
        const uint32_t tfhdFlags = traf.tfhd->versionFlags.flags;
        uint64_t base = start;
        if (iso && (tfhdFlags & TFHD_BASE_DATA_OFFSET_PRESENT) != 0) {
            base = traf.tfhd->baseDataOffset;
        } else if (iso && (tfhdFlags & TFHD_DEFAULT_BASE_IS_MOOF) == 0 && t != 0) {
            base = previousTrafEnd;
        }
        uint64_t next = base;
        for (size_t r = 0; r < traf.truns.size(); ++r) {
            AtomTRUN& run = *traf.truns[r];
            if (!iso) {
                run.dataStart = start + static_cast<uint64_t>(run.dataOffset);
                continue;
            }
            uint64_t runStart = r == 0 ? base : next;
            if (run.HasDataOffset()) {
                const int64_t offset = static_cast<int32_t>(run.dataOffset);
                const uint64_t magnitude = static_cast<uint64_t>(offset < 0 ? -offset : offset);
                const bool wrapped =
                    offset < 0 ? base < magnitude : __builtin_add_overflow(base, magnitude, &runStart);
                if (offset < 0 && !wrapped) {
                    runStart = base - magnitude;
                }
                dataInInput &= !wrapped;
            }
            run.dataStart = runStart;
            dataInInput &= !__builtin_add_overflow(runStart, run.totalSize, &next) && next <= inputSize;
        }
        previousTrafEnd = next;
    }
}

ErrorCode AtomMOOF::AddChild(BaseAtom* child, DataSource& source) {
    return ApplyChildRules(*this, *child, source, kMOOFRules);
}

void AtomMOOF::ReleaseDetail() {
    for (BaseAtom* child : children) {
        delete child;
    }
    AtomVector<BaseAtom*>().swap(children);
    trafs.clear();
    AtomVector<AtomTRAF*>().swap(trafsInFileOrder);
    mfhd = nullptr;
}

RootAtom::RootAtom() {
    type = ATOM_ROOT;
}

void RootAtom::PrepareDetail() {
    if (scannedMoofBytes_ == 0) return;
    if (detailArena_ == nullptr) detailArena_ = std::make_unique<AtomArena>();
    detailArena_->Reserve(kDetailBytesPerMoofByte * scannedMoofBytes_);
}

ErrorCode RootAtom::ReadFragment(AtomMOOF& moof, DataSource& source) {
    if (detailArena_ == nullptr) detailArena_ = std::make_unique<AtomArena>();
    ErrorCode err = 0;
    {
        AtomArenaScope below(detailArena_.get());
        err = moof.Read(source);
    }
    if (err != 0) {
        return err;
    }
    moofs.push_back(&moof);
    detailed_.push_back(&moof);
    return 0;
}

void RootAtom::ReleaseFragmentDetail() {
    for (AtomMOOF* moof : detailed_) {
        moof->ReleaseDetail();
    }
    std::vector<AtomMOOF*>().swap(detailed_);
    detailArena_.reset();
}

RootAtom::~RootAtom() {
    for (BaseAtom* child : children) {
        delete child;
    }
    // The list's own array lies in the arenas too.
    AtomVector<BaseAtom*>().swap(children);
}

ErrorCode OrderScan::Visit(uint32_t type) {
    // A fragment waits for its media whatever the order rules, so that none is indexed early.
    moofWaiting = type == ATOM_MOOF || (moofWaiting && type != ATOM_MDAT);
    if (rules->anyTopLevelOrder) {
        sawMoov |= type == ATOM_MOOV;
        return 0;
    }
    if (type == ATOM_MOOF) {
        if (waitingFragments != 0) {
            return RAISE(kIncorrectAtomStructure);
        }
        waitingFragments = 1;
        sawMoof = true;
    } else if (type == ATOM_MDAT) {
        --waitingFragments;
        sawMdat = true;
        // Before the first fragment only one mdat may stand (a progressive file's).
        if (waitingFragments != (sawMoof ? 0 : -1)) {
            return RAISE(kIncorrectAtomStructure);
        }
    } else if (type == ATOM_MOOV) {
        sawMoov = true;
    }
    return 0;
}

ErrorCode RootAtom::ReadAll(DataSource& source, bool waitForFragments) {
    RetainedForOneRead retained(source);
    ErrorCode err = ScanOrder(source, waitForFragments);
    if (err == 0) {
        PrepareDetail();
        AtomArenaScope fromArena(&arena_);
        err = Read(source);
    }
    std::vector<bounds_t>().swap(parsedExtents_);
    return err;
}

ErrorCode RootAtom::ReadMore(DataSource& source) {
    if (indexedEnd < size) {
        // Fragments left out as an incomplete tail are read again, once their data may be in.
        ForgetAtomsFrom(indexedEnd);
    }
    const uint64_t from = size;
    const size_t firstMoof = moofs.size();
    RetainedForOneRead retained(source);
    ErrorCode err = ScanOrder(source, true);
    if (err != 0 || size == from) {
        return err;
    }
    // The moofs were just appended: their bytes are likely in no cache. Asked for all at once, their
    // lines come in together rather than one miss after another as the read walks them.
    for (const bounds_t& extent : parsedExtents_) {
        const uint64_t end = extent.offset + std::min(extent.size, kPrefetchedMoofBytes);
        for (uint64_t at = extent.offset + kCacheLineBytes; at < end; at += kCacheLineBytes)
            source.ReadSoon(at);
    }
    source.SetCursor(from);
    PrepareDetail();
    AtomArenaScope fromArena(&updateArena_);
    err = ReadChildren(source);
    if (err != 0) {
        return err;
    }
    indexedEnd = size;
    if (rules->incompleteTail) {
        LeaveOutIncompleteTail(firstMoof);
    }
    return 0;
}

void RootAtom::ForgetReadFrom(uint64_t end) {
    ForgetAtomsFrom(end);
    indexedEnd = end;
}

void RootAtom::ForgetAtomsFrom(uint64_t offset) {
    DeleteAtoms(offset, UINT64_MAX);
    size = offset;
    order.moofWaiting = false;
}

void RootAtom::DeleteAtoms(uint64_t from, uint64_t to) {
    auto inRange = [from, to](const BaseAtom* atom) { return atom->start >= from && atom->start < to; };
    moofs.erase(std::remove_if(moofs.begin(), moofs.end(), inRange), moofs.end());
    detailed_.erase(std::remove_if(detailed_.begin(), detailed_.end(), inRange), detailed_.end());
    if (mdat != nullptr && inRange(mdat)) {
        mdat = nullptr;
    }
    const bool moovGoes = moov != nullptr && inRange(moov);
    auto kept = std::remove_if(children.begin(), children.end(), [&](BaseAtom* child) {
        if (!inRange(child)) return false;
        delete child;
        return true;
    });
    children.erase(kept, children.end());
    if (moovGoes) {
        // A later movie header read by a failed update replaced the one the index was built from:
        // that one is in place again, and nothing points at the deleted one.
        moov = nullptr;
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            if ((*child)->type == ATOM_MOOV) {
                moov = static_cast<AtomMOOV*>(*child);
                break;
            }
        }
    }
}

// Goes on from the atoms already read (none at first).
ErrorCode RootAtom::ScanOrder(DataSource& source, bool waitForFragments) {
    OrderScan scan = order;
    scan.rules = rules;
    OrderScan kept = scan;
    uint64_t end = size;
    inputSize = source.GetSize();
    source.SetCursor(size);
    parsedExtents_.clear();
    nextParsedExtent_ = 0;
    scannedMoofBytes_ = 0;
    FragmentPlanner planner;
    for (;;) {
        BaseAtom header;
        ErrorCode err = header.ReadHeader(source);
        if (err == kNeedMoreData) {
            // The incomplete atom and everything after it are left out; should the input be refused
            // for it, this is where.
            if (header.type != 0) NoteReadFailure(header.type, header.start, header.size);
            break;
        }
        if (err == 0) {
            err = scan.Visit(header.type);
        }
        if (err != 0) {
            return err;
        }
        planner.AtTopLevel(source, header);
        if (header.type == ATOM_MOOF) scannedMoofBytes_ += header.size;
        if (header.type == ATOM_MOOF || header.type == ATOM_MOOV) {
            parsedExtents_.emplace_back(header.start, header.size);
            source.Retain(header.start, header.size + kTopLevelHeaderBytes);
        }
        source.SetCursor(header.End());
        // Waiting, a moof counts only once its mdat is in as well.
        if (!waitForFragments || !scan.moofWaiting) {
            end = header.End();
            kept = scan;
        }
    }
    size = end;
    order = kept;
    return order.Complete() ? 0 : RAISE(kNeedMoreData);
}

void RootAtom::DropFragmentsBefore(uint64_t offset) {
    DeleteAtoms(moov != nullptr ? moov->End() : 0, offset);
}

void RootAtom::WillReadChildAt(uint64_t position, DataSource& source) {
    while (nextParsedExtent_ < parsedExtents_.size() && parsedExtents_[nextParsedExtent_].offset < position) {
        ++nextParsedExtent_;
    }
    if (nextParsedExtent_ < parsedExtents_.size() && parsedExtents_[nextParsedExtent_].offset == position) {
        const bounds_t& extent = parsedExtents_[nextParsedExtent_++];
        source.Prefetch(extent.offset, extent.size + kTopLevelHeaderBytes);
        // The atoms lie far apart in a long input: each header would be a cache miss of its own.
        if (nextParsedExtent_ + kReadAheadAtoms < parsedExtents_.size()) {
            source.ReadSoon(parsedExtents_[nextParsedExtent_ + kReadAheadAtoms].offset);
        }
    }
}

ErrorCode RootAtom::Read(DataSource& source) {
    source.SetCursor(dataStart);
    ErrorCode err = ReadChildren(source);
    if (err != 0) {
        return err;
    }
    if (moov == nullptr) {
        FATAL("No MOOV atom found");
        return RAISE(kIncorrectAtomStructure);
    }
    indexedEnd = size;
    if (rules->incompleteTail) {
        LeaveOutIncompleteTail(0);
    }
    return 0;
}

// A recording still being written, or a cut download: from the first fragment whose data the
// input does not hold, the fragments are left out of the index.
void RootAtom::LeaveOutIncompleteTail(size_t firstMoof) {
    auto firstCut = std::find_if(moofs.begin() + std::min(firstMoof, moofs.size()), moofs.end(),
                                 [](const AtomMOOF* moof) { return !moof->dataInInput; });
    if (firstCut != moofs.end()) {
        indexedEnd = (*firstCut)->start;
        moofs.erase(firstCut, moofs.end());
    }
}

ErrorCode RootAtom::AddChild(BaseAtom* child, DataSource& source) {
    if (IsSkippedTopLevelBox(child->type, *rules)) {
        return 0;
    }
    return ApplyChildRules(*this, *child, source, kRootRules);
}

}  // namespace mp4parser
}  // namespace vexo
