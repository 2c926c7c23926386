#pragma once
// Reads one atom out of built bytes, with the links its parent would set first.
#include <memory>
#include <string>

#include "atoms/atoms.h"
#include "boxbuilder.h"
#include "datasource.h"
#include "mp4parser.h"

namespace vexo_test {

// The results the cases expect.
constexpr ErrorCode kOk = 0;
constexpr ErrorCode kNeedMore = vexo::mp4parser::ParserError(vexo::mp4parser::MP4_ERR_NEED_MORE_DATA);
constexpr ErrorCode kBadSize = vexo::mp4parser::ParserError(vexo::mp4parser::MP4_ERR_INCORRECT_ATOM_SIZE);
constexpr ErrorCode kBadStructure =
    vexo::mp4parser::ParserError(vexo::mp4parser::MP4_ERR_INCORRECT_ATOM_STRUCTURE);
constexpr ErrorCode kMissing = vexo::mp4parser::ParserError(vexo::mp4parser::MP4_ERR_MISSING_MANDATORY_ATOM);
constexpr ErrorCode kBadTrackID = vexo::mp4parser::ParserError(vexo::mp4parser::MP4_ERR_INVALID_TRACK_ID);
constexpr ErrorCode kCodecCount = vexo::mp4parser::ParserError(vexo::mp4parser::MP4_ERR_INVALID_CODEC_COUNT);
constexpr ErrorCode kStrayFragment =
    vexo::mp4parser::ParserError(vexo::mp4parser::MP4_ERR_FRAGMENT_ON_NON_FRAGMENTED);
constexpr ErrorCode kTooMany = vexo::mp4parser::ParserError(vexo::mp4parser::MP4_ERR_TOO_MANY_SAMPLES);
constexpr ErrorCode kTrunVersion =
    vexo::mp4parser::ParserError(vexo::mp4parser::MP4_ERR_TRUN_VERSION_UNSUPPORTED);
constexpr ErrorCode kBadVideo = vexo::mp4parser::ParserError(vexo::mp4parser::MP4_ERR_INVALID_VIDEO_CODEC);
constexpr ErrorCode kBadAudio = vexo::mp4parser::ParserError(vexo::mp4parser::MP4_ERR_INVALID_AUDIO_CODEC);

// Owns the bytes, a memory source over them and the atom built at offset 0.
class AtomUnderTest {
  public:
    explicit AtomUnderTest(const Box& box) : AtomUnderTest(box.Bytes()) {}
    explicit AtomUnderTest(ByteVector bytes)
        : _bytes(std::move(bytes)), _source(CreateConstMemorySource(_bytes.data(), _bytes.size())) {}

    // CreateAtom at offset 0; the atom is kept when it was built.
    ErrorCode Create() {
        ErrorCode err = 0;
        _source->SetCursor(0);
        _atom.reset(vexo::mp4parser::CreateAtom(*_source, err));
        return err;
    }
    // Creates the atom, lets `prepare` set its links, then reads it.
    template <typename A = vexo::mp4parser::BaseAtom, typename Prepare>
    ErrorCode Read(Prepare prepare) {
        ErrorCode err = Create();
        if (err != 0) return err;
        prepare(As<A>());
        return _atom->Read(*_source);
    }
    ErrorCode Read() {
        return Read([](vexo::mp4parser::BaseAtom&) {});
    }

    template <typename A>
    A& As() {
        A* atom = dynamic_cast<A*>(_atom.get());
        if (atom == nullptr) throw std::logic_error("atom missing or of another class");
        return *atom;
    }
    vexo::mp4parser::BaseAtom* Get() { return _atom.get(); }
    DataSource& Source() { return *_source; }

  private:
    ByteVector _bytes;
    std::unique_ptr<DataSource> _source;
    std::unique_ptr<vexo::mp4parser::BaseAtom> _atom;
};

// A movie read from Moov(tracks), for the fragment atoms that look up their trex.
class MovieContext {
  public:
    explicit MovieContext(const std::vector<TrackSpec>& tracks) : _moov(Moov(tracks)) {
        if (_moov.Read() != 0) throw std::logic_error("movie context did not parse");
    }
    vexo::mp4parser::AtomMOOV* moov() { return &_moov.As<vexo::mp4parser::AtomMOOV>(); }

  private:
    AtomUnderTest _moov;
};

// The whole input read by a RootAtom.
struct RootUnderTest {
    explicit RootUnderTest(const Box& file)
        : bytes(file.Bytes()), source(CreateConstMemorySource(bytes.data(), bytes.size())) {}
    ErrorCode ReadAll() { return root.ReadAll(*source); }

    ByteVector bytes;
    std::unique_ptr<DataSource> source;
    vexo::mp4parser::RootAtom root;
};

inline std::string Hex(ErrorCode code) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08x", code);
    return text;
}

}  // namespace vexo_test
