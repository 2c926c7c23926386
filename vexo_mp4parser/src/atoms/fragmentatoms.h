#pragma once
// Movie fragments (moof, mfhd, traf, tfhd, tfdt, trun), mdat and the root with its top-level order scan.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "atomframework.h"

namespace vexo {
namespace mp4parser {

class AtomMOOV;
class AtomTREX;

enum : uint32_t {
    TFHD_BASE_DATA_OFFSET_PRESENT = 0x000001,
    TFHD_SAMPLE_DESCRIPTION_INDEX_PRESENT = 0x000002,
    TFHD_DEFAULT_SAMPLE_DURATION_PRESENT = 0x000008,
    TFHD_DEFAULT_SAMPLE_SIZE_PRESENT = 0x000010,
    TFHD_DEFAULT_SAMPLE_FLAGS_PRESENT = 0x000020,
    TFHD_DEFAULT_BASE_IS_MOOF = 0x020000,
};

enum : uint32_t {
    TRUN_DATA_OFFSET_PRESENT = 0x000001,
    TRUN_FIRST_SAMPLE_FLAGS_PRESENT = 0x000004,
    TRUN_SAMPLE_DURATION_PRESENT = 0x000100,
    TRUN_SAMPLE_SIZE_PRESENT = 0x000200,
    TRUN_SAMPLE_FLAGS_PRESENT = 0x000400,
    TRUN_SAMPLE_COMPOSITION_TIME_OFFSET_PRESENT = 0x000800,
};

// Caps one trun's sample array at 128 MiB.
constexpr uint32_t kMaxTrunSamples = 8388608;

struct trun_sample_t {
    uint32_t duration;
    uint32_t size;
    uint32_t flags;
    uint32_t compositionTimeOffset;  // unsigned as read
};

// The record that describes sample i of a trun's sample array (see AtomTRUN::samples).
inline uint32_t SampleRecord(bool uniform, uint32_t i) {
    return uniform ? (i == 0 ? 0 : 1) : i;
}

// Records stored for a trun of sampleCount samples.
inline uint32_t StoredRecords(bool uniform, uint32_t sampleCount) {
    return uniform && sampleCount > 2 ? 2 : sampleCount;
}

class AtomMFHD : public BaseAtom {
  public:
    version_flags_t versionFlags;
    uint32_t sequenceNumber = 0;
    bounds_t sequenceNumberBounds;
    ErrorCode Read(DataSource& source) override;
};

class AtomTFHD : public BaseAtom {
  public:
    AtomMOOV* moov = nullptr;
    AtomTREX* trex = nullptr;
    version_flags_t versionFlags;
    uint32_t trackID = 0;
    uint64_t baseDataOffset = 0;
    uint32_t sampleDescriptionIndex = 0;
    uint32_t defaultSampleDuration = 0;
    uint32_t defaultSampleSize = 0;
    uint32_t defaultSampleFlags = 0;
    ErrorCode Read(DataSource& source) override;
};

class AtomTFDT : public BaseAtom {
  public:
    version_flags_t versionFlags;
    uint64_t baseMediaDecodeTime = 0;
    bounds_t baseMediaDecodeTimeBounds;
    ErrorCode Read(DataSource& source) override;
};

class AtomTRUN : public BaseAtom {
  public:
    version_flags_t versionFlags;
    uint32_t sampleCount = 0;
    uint32_t dataOffset = 0;
    uint32_t firstSampleFlags = 0;
    bool uniform = false;
    // Owned, in atom memory: one record per sample; or, when the trun stores no per-sample field
    // (uniform), min(sampleCount, 2) records: the first sample's, then the one every later sample
    // shares. Null again once the index holds the frames (ReleaseSamples). A root reads them into
    // the arena of its fragments' detail, which goes back whole once they are indexed.
    trun_sample_t* samples = nullptr;
    AtomTFHD* tfhd = nullptr;  // the tfhd of the same traf
    uint64_t totalDuration = 0;
    uint64_t totalSize = 0;  // bytes of all its samples
    // Where the samples' data starts in the input, resolved by the moof from the base data offset.
    uint64_t dataStart = 0;

    ~AtomTRUN() override;
    ErrorCode Read(DataSource& source) override;
    void ReleaseSamples();
    bool HasDataOffset() const { return (versionFlags.flags & TRUN_DATA_OFFSET_PRESENT) != 0; }
    // Version 1 composition offsets are signed.
    bool SignedCompositionOffsets() const { return versionFlags.version == 1; }

  private:
    ErrorCode ReadSamples(DataSource& source);
};

class AtomTRAF : public ContainerAtom {
  public:
    AtomMOOV* moov = nullptr;
    AtomTREX* trex = nullptr;
    AtomTFHD* tfhd = nullptr;
    AtomTFDT* tfdt = nullptr;     // null when absent (iso rules)
    AtomTRUN* trun = nullptr;     // the last trun of the traf
    AtomVector<AtomTRUN*> truns;  // every trun, file order
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
    // Sum of the durations of all its truns.
    uint64_t TotalDuration() const;
};

class AtomMOOF : public ContainerAtom {
  public:
    AtomMOOV* moov = nullptr;
    AtomMFHD* mfhd = nullptr;
    TrackMap<AtomTRAF> trafs;
    AtomVector<AtomTRAF*> trafsInFileOrder;
    // Under iso rules: every trun's data was resolved to a range inside the input.
    bool dataInInput = true;
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
    // Deletes everything below the moof (mfhd, trafs and theirs) and empties its lists: the moof
    // stays, with its extent, for the fragment's place in the input.
    void ReleaseDetail();

  private:
    void ResolveDataStarts(uint64_t inputSize);
};

class AtomMDAT : public BaseAtom {};

// Top-level order: under strict rules each moof must be followed by its mdat before the next
// moof; rules with anyTopLevelOrder only need a movie.
struct OrderScan {
    const InputRules* rules = &kStrictRules;
    bool sawMoov = false;
    bool sawMdat = false;
    bool sawMoof = false;
    int64_t waitingFragments = 0;
    bool moofWaiting = false;  // the last moof has no mdat after it yet

    ErrorCode Visit(uint32_t type);
    bool Complete() const {
        return rules->anyTopLevelOrder ? sawMoov : sawMoov && sawMdat && waitingFragments == 0;
    }
};

// The whole input: its size is the extent of the complete top-level atoms.
class RootAtom : public ContainerAtom {
  public:
    AtomMOOV* moov = nullptr;
    std::vector<AtomMOOF*> moofs;  // file order; under iso rules without an incomplete tail
    AtomMDAT* mdat = nullptr;      // the last top-level mdat
    // End of what the index covers: the end of the last complete top-level atom, or under iso
    // rules the start of the first fragment whose data the input does not hold.
    uint64_t indexedEnd = 0;
    // The input's size at the last scan: more than `size` when an incomplete atom follows.
    uint64_t inputSize = 0;

    RootAtom();
    // The children go first: their memory lies in the arena.
    ~RootAtom() override;
    // Scans the top-level order, then reads the tree. The entry of the parser core. With
    // waitForFragments, a moof whose mdat is not complete yet is left out with everything after it.
    ErrorCode ReadAll(DataSource& source, bool waitForFragments = false);
    // Reads the top-level atoms that have become complete after those read so far, leaving out a
    // moof still waiting for its mdat. Returns 0 when there are none.
    ErrorCode ReadMore(DataSource& source);
    // Deletes the atoms after the moov that start before offset, with their moofs: a window.
    void DropFragmentsBefore(uint64_t offset);
    // Takes back what reads after the index ended at `end` added: their atoms and moofs go, and
    // the index ends at `end` again (an update that failed).
    void ForgetReadFrom(uint64_t end);
    ErrorCode Read(DataSource& source) override;
    ErrorCode AddChild(BaseAtom* child, DataSource& source) override;
    // Reads a moof that is to be one of moofs; what lies below it goes to the detail arena.
    ErrorCode ReadFragment(AtomMOOF& moof, DataSource& source);
    // Once the index holds the frames of the moofs read so far, what lies below them (the atoms,
    // their arrays, the trun sample records) goes back in one piece; the moofs stay as extents.
    // Nothing after the index's build reads below a moof: an update reads only its new ones.
    void ReleaseFragmentDetail();
    // The bytes of the moofs the last scan found: what the read after it parses of them.
    uint64_t ScannedMoofBytes() const { return scannedMoofBytes_; }

  protected:
    void WillReadChildAt(uint64_t position, DataSource& source) override;

  private:
    ErrorCode ScanOrder(DataSource& source, bool waitForFragments);
    // The detail arena, with room for what the moofs just scanned are likely to need.
    void PrepareDetail();
    void LeaveOutIncompleteTail(size_t firstMoof);
    // Deletes the atoms from offset on, to read them again.
    void ForgetAtomsFrom(uint64_t offset);
    // Deletes the top-level atoms that start in [from, to), with their moofs.
    void DeleteAtoms(uint64_t from, uint64_t to);

    OrderScan order;  // after the atoms read so far

    // The extents of the top-level atoms that are parsed, found by the scan, so the read asks
    // the source for each whole (with the next header behind it) before its first byte is read.
    std::vector<bounds_t> parsedExtents_;
    size_t nextParsedExtent_ = 0;
    // Holds the atoms of the first read. An update's atoms come from blocks freed as soon as
    // their atoms are, so that a stream that drops its old fragments gives their memory back.
    AtomArena arena_;
    AtomArena updateArena_{AtomArena::Blocks::FreedWhenEmpty};
    // Below the moofs read since the detail was last released: most of a fragmented tree, read
    // once into the index and not needed after it.
    std::unique_ptr<AtomArena> detailArena_;
    std::vector<AtomMOOF*> detailed_;  // the moofs whose detail lies in detailArena_
    uint64_t scannedMoofBytes_ = 0;    // by the last scan: what the read after it sizes the detail by
};

}  // namespace mp4parser
}  // namespace vexo
